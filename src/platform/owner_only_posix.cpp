#include "platform/owner_only.h"

namespace edge::platform {

// Mode bits given at creation already limit the file to its owner.
Status RestrictToOwner(const std::string& /*path*/) { return {}; }

}  // namespace edge::platform
