#include "groups/http/http_group.hpp"

namespace app::groups {

std::unique_ptr<shell::CommandGroup> make_http_group() { return shell::make_group("http"); }

}  // namespace app::groups
