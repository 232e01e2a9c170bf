#include "groups/fs/fs_group.hpp"

namespace app::groups {

std::unique_ptr<shell::CommandGroup> make_fs_group() { return shell::make_group("fs"); }

}  // namespace app::groups
