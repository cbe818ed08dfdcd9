// The helper tools endpoints: their state, and starting an installation.
#include "internal/api/routes.hpp"
#include "internal/manager/manager.hpp"
#include "internal/tools/tools_install.hpp"

namespace vtl::api {

Reply handlers::hTools(Call& c) {
  return Json{{"tools", base::parseJson(tools::toolsToJson(c.s.m_->toolbox()->list()))}};
}

Reply handlers::hToolInstall(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::string name;
  base::readField(body, "name", name);
  if (auto err = c.s.m_->toolbox()->install(name)) return err;
  return Json{{"ok", true}};
}

}  // namespace vtl::api
