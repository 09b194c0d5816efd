#include "core/pairing_fingerprints.h"

namespace korvik::pairing {

void collect_fingerprint(FingerprintTable& table, const codec::Json& element) {
  if (!element.is_object()) return;
  auto id = element.find("pairing_id");
  if (id == element.end() || !id->is_string()) return;
  auto fingerprint = element.find("fingerprint");
  if (fingerprint == element.end() || !fingerprint->is_string()) return;
  const auto& id_text = id->get_ref<const std::string&>();
  const auto& fp_text = fingerprint->get_ref<const std::string&>();
  if (id_text.empty() || fp_text.empty()) return;
  table.insert_or_assign(id_text, fp_text);
}

FingerprintTable collect_fingerprints(const codec::Json& result) {
  FingerprintTable table;
  if (!result.is_object()) return table;
  auto pairings = result.find("pairings");
  if (pairings == result.end() || !pairings->is_array()) return table;
  for (const auto& element : *pairings) collect_fingerprint(table, element);
  return table;
}

}  // namespace korvik::pairing
