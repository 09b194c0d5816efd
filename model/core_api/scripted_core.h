// A CoreApi that answers from canned results per method name, for self-tests that
// drive core-backed flows without a network. Each method's list is given out in order
// once and its last result then repeats; every call is logged.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "model/core_api/core_api.h"

namespace korvik {

class ScriptedCore final : public CoreApi {
 public:
  struct Call {
    std::string method;
    codec::Json params;
  };

  // Replaces an earlier list of that name and its use counter.
  ScriptedCore& set_replies(std::string_view method, std::vector<CoreResult> results);
  ScriptedCore& set_reply(std::string_view method, CoreResult result);

  // "unknown_method" with the method name as message when nothing is registered.
  CoreResult call(std::string_view method, codec::Json params) override;

  std::vector<Call> calls() const;

 private:
  struct Entry {
    std::vector<CoreResult> results;
    std::size_t used = 0;
  };
  mutable std::mutex mutex_;
  std::vector<Call> log_;
  std::map<std::string, Entry, std::less<>> replies_;
};

}  // namespace korvik
