// One physical link of a multiplexer connection: frames in, frames out. Every
// transport's link and the Noise record layer over it have this shape.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mux/errors.h"
#include "platform/async/task.h"

namespace korvik::mux {

using LinkFrame = std::vector<std::uint8_t>;

class PhysicalLink {
 public:
  virtual ~PhysicalLink() = default;
  virtual std::string label() const = 0;
  // The largest frame send() accepts.
  virtual std::uint64_t max_frame_len() const = 0;
  // True while the link holds received control traffic not yet handed on.
  virtual bool has_pending_control() const = 0;
  virtual async::Task<std::expected<void, LinkError>> send(LinkFrame frame) = 0;
  // The next frame; nullopt at the end of the link.
  virtual async::Task<std::expected<std::optional<LinkFrame>, LinkError>> recv() = 0;
  virtual async::Task<std::expected<void, LinkError>> close() = 0;
  // The strand the link's own I/O runs on, or none: a task that sends on the link runs
  // best there, where each send reaches the I/O without a hop to it and back.
  virtual async::Executor executor() const { return {}; }
};

}  // namespace korvik::mux
