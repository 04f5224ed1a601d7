// The web module: a set of actions chosen by the request's path info, exact match ignoring case.
// A handler runs with Handled preset to true; a handler that writes nothing answers 200 with an empty
// body and the default content type.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "web/http.h"

namespace web {

class TWebModule;

using TActionHandler = std::function<void(TWebRequest& request, TWebResponse& response, bool& handled)>;

struct TWebActionItem {
  std::string Name;
  std::string PathInfo;
  TActionHandler OnAction;
};

class TWebModule {
 public:
  TWebModule() = default;
  virtual ~TWebModule() = default;
  TWebModule(const TWebModule&) = delete;
  TWebModule& operator=(const TWebModule&) = delete;

  void AddAction(std::string name, std::string path_info, TActionHandler handler);
  const std::vector<TWebActionItem>& Actions() const { return actions_; }

  // The request being served by this instance; valid only inside a handler.
  TWebRequest& Request() const { return *request_; }
  TWebResponse& Response() const { return *response_; }

  // Runs the action whose path matches; false when none does (the caller answers 404) or the
  // handler left Handled false.
  bool DispatchAction(TWebRequest& request, TWebResponse& response);

 private:
  std::vector<TWebActionItem> actions_;
  TWebRequest* request_ = nullptr;
  TWebResponse* response_ = nullptr;
};

}  // namespace web
