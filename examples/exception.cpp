// SPDX-License-Identifier: MIT
// An exception that leaves cpp_main, of any type, is caught by the monitor and reported with its
// type and text; the process exits with 200.
//
// expected exit code: 200
// expected output: **** exception(205): std::runtime_error: setting 'port' is missing
#include <map>
#include <stdexcept>
#include <string>

namespace {

std::string require_setting(std::map<std::string, std::string> const& settings,
                            std::string const& name) {
  auto const it = settings.find(name);
  if (it == settings.end()) throw std::runtime_error("setting '" + name + "' is missing");
  return it->second;
}

}  // namespace

int cpp_main(int, char*[]) {
  std::map<std::string, std::string> const settings = {{"host", "localhost"}};
  std::string const host = require_setting(settings, "host");
  std::string const port = require_setting(settings, "port");
  return host.empty() || port.empty();
}
