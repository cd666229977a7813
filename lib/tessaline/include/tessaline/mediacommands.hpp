// Includes every message type of the engine core.
#pragma once

// Every message type of the engine core.
#include "tessaline/command/audiolayout.hpp"
#include "tessaline/command/channel.hpp"
#include "tessaline/command/cue.hpp"
#include "tessaline/command/dumbdata.hpp"
#include "tessaline/command/endofstream.hpp"
#include "tessaline/command/jobcontrol.hpp"
#include "tessaline/command/mediaframe.hpp"
#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/stop.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/command/streaminfodelegate.hpp"
#include "tessaline/command/streaminfoimpl.hpp"
#include "tessaline/command/timesync.hpp"
