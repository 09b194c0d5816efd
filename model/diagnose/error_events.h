// The program's "Application Error" events as short lines, scanned out of the XML that
// the event-log query prints. A tolerant text search for the few tags it needs, not an
// XML parser: whatever it cannot read is dropped. Linear in the input, never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvik::diagnose {

// Each event's creation time and its data values, in the order of the text.
std::vector<std::string> parse_error_events(std::string_view xml);
// Character references and the five predefined entities replaced, each once.
std::string xml_unescape(std::string_view text);

}  // namespace korvik::diagnose
