// Boost.URL for the Windows build, compiled from its single-file source (the
// cross build has no prebuilt Boost libraries).
#include <boost/url/src.hpp>
