// Frames of the zvp channel: one XML document as text, then a newline, then one NUL byte; at
// most ZVP_FRAME_MAX bytes in all. Reception is vos_frame's, with the rule VOS_FRAME_AT_NUL: a
// frame is handed out only when its newline and the NUL after it have both arrived.
//
// Sending builds the whole frame or nothing: a text that does not fit is refused rather than
// sent cut, since a cut document would be taken for a different one. Nothing here logs; the
// caller logs at the failure.
#pragma once

#include <cstddef>

#include "vos_frame.h"

constexpr size_t ZVP_FRAME_MAX = VOS_FRAME_MAX;

// The channel: a Unix stream socket that wardend listens on and the extension connects to.
constexpr const char* ZVP_SOCKET_PATH = "/tmp/zvpsocketlocal";

// Writes text, newline and NUL into out (room bytes). The frame length, or -1 when the frame
// would be longer than ZVP_FRAME_MAX or room, or the text holds a newline (the receiver would
// take it for the end of the frame).
long zvp_frame_encode(char* out, size_t room, const char* text);
