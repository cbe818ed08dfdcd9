// Host patterns shared by the proxy bypass list and the site logins.
//
//   "<local>"        every host name without a dot
//   "example.com"    the domain and all its subdomains
//   ".example.com"   only the subdomains
//   "*.internal"     wildcards: "*" matches any run of characters
// A scheme ("http://") and a port (":8080") in a pattern are ignored.
#pragma once

#include <string_view>

namespace vtl::model {

// pattern and host are compared without regard to case; host carries no port.
bool matchHostPattern(std::string_view pattern, std::string_view host);

// "*" in pattern matches any run of characters (also none); the rest must
// match exactly and the whole text must be covered.
bool wildcardMatch(std::string_view pattern, std::string_view text);

}  // namespace vtl::model
