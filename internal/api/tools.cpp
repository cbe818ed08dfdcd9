// The helper tools endpoints: their state, and starting an installation.
#include "internal/api/routes.hpp"
#include "internal/tools/tools.hpp"

namespace vtl::api {

Reply handlers::hTools(Call& c) {
  return Json{{"tools", base::parseJson(core::toolsToJson(core::Tools(*c.s.m_)))}};
}

Reply handlers::hToolInstall(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::string name;
  base::readField(body, "name", name);
  if (auto err = core::InstallTool(*c.s.m_, name)) return err;
  return Json{{"ok", true}};
}

}  // namespace vtl::api
