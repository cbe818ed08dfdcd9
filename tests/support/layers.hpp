// Tests name the program's pieces unqualified, whichever layer holds them.
#pragma once

namespace vtl::plat {}
namespace vtl::model {}
namespace vtl::net {}
namespace vtl::source {}
namespace vtl::engine {}
namespace vtl::tools {}
namespace vtl::hls {}
namespace vtl::ytdlp {}
namespace vtl::manager {}

using namespace vtl::plat;
using namespace vtl::model;
using namespace vtl::net;
using namespace vtl::source;
using namespace vtl::engine;
using namespace vtl::tools;
using namespace vtl::hls;
using namespace vtl::ytdlp;
using namespace vtl::manager;
