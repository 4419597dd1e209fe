#pragma once
// What the endpoint tests share: a fake system with its data folder, the state and controller
// over it, the page, and requests made as the panel makes them (the listener's host, the session
// token and a JSON body, unless the test gives other headers).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/controller.h"
#include "core/logger.h"
#include "core/state.h"
#include "fakes/fake_os.h"
#include "support/common_values.h"
#include "web/assets.h"
#include "web/http.h"

namespace pavenor::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;
inline const Headers kJsonHeaders = {{"X-Pavenor-Token", kToken},
                                     {"Content-Type", "application/json"}};

// `method` on `path` through `routes`, as the listener receives it.
inline HttpResponse request(const Handler& routes, const std::string& method,
                            const std::string& path, const std::string& body, Headers headers) {
  HttpRequest req;
  req.method = method;
  req.target = req.path = path;
  req.host = kListener;
  req.headers = std::move(headers);
  req.body = body;
  HttpResponse res;
  routes(req, res);
  return res;
}

class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest() { os.directories.insert("/data"); }

  FakeOs os;
  Logger log{os};
  State state{kToken, "/data"};
  Controller controller{state, os, log, 4};
  FileTree tree{kPageFiles};
};

}  // namespace pavenor::testing
