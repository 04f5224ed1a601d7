/*
 * Holds actions as path info plus handler and dispatches a request to the first action whose path
 * info matches case-insensitively, lending the module the request and response only while that
 * handler runs.
 */
#include "web/webmodule.h"

#include "rtl/ansistring.h"

namespace web {

void TWebModule::AddAction(std::string name, std::string path_info, TActionHandler handler) {
  actions_.push_back({std::move(name), std::move(path_info), std::move(handler)});
}

bool TWebModule::DispatchAction(TWebRequest& request, TWebResponse& response) {
  const AnsiString path = request.PathInfo();
  for (const auto& action : actions_) {
    if (!rtl::AnsiSameText(action.PathInfo, path)) continue;
    request_ = &request;
    response_ = &response;
    bool handled = true;
    // Clears the lent pointers when the scope ends, even if the handler throws.
    struct Reset {
      TWebModule* m;
      ~Reset() { m->request_ = nullptr, m->response_ = nullptr; }
    } reset{this};
    action.OnAction(request, response, handled);
    return handled;
  }
  return false;
}

}  // namespace web
