/*
 * Converts workspaces and their terminals to JSON, leaving out more as the detail level rises; the
 * comparisons rely on the numeric order of ListingDetail.
 */
#include "link/surface.h"

namespace korvik::link::surface {

codec::Json terminals_json(const std::vector<SurfaceTerminal>& terminals, ListingDetail detail) {
  codec::Json out = codec::Json::array();
  for (const auto& t : terminals) {
    codec::Json o = codec::Json::object();
    o["terminal_id"] = t.terminal_id;
    // The key stays at Minimal, with an empty text.
    o["title"] = detail < ListingDetail::Minimal ? t.title : std::string();
    o["order"] = t.order;
    o["selected"] = t.selected;
    out.push_back(std::move(o));
  }
  return out;
}

codec::Json listing_json(const SurfaceWorkspace& w, ListingDetail detail) {
  codec::Json o = codec::Json::object();
  o["workspace_id"] = w.workspace_id;
  o["title"] = w.title;
  o["order"] = w.order;
  o["terminals"] = terminals_json(w.terminals, detail);
  if (detail == ListingDetail::Full && w.directory) o["directory"] = *w.directory;
  // Levels 0 and 1 keep the branch; an unset one adds no key.
  if (detail < ListingDetail::NoDirectoryOrBranch && w.branch) o["branch"] = *w.branch;
  return o;
}

}  // namespace korvik::link::surface
