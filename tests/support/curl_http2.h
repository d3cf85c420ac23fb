#pragma once
// What the tests' own libcurl clients need to speak HTTP/2 to the node reliably.

#include <curl/curl.h>

namespace tessary::test {

// libcurl 7.88 can miss the end of an HTTP/2 stream: a DATA chunk larger than the room left in the transfer's
// receive buffer pauses its frame reader, and when that chunk also ends what was read from the connection (at
// most 32 KiB) the frame's END_STREAM is never looked at again. The download then has every byte yet ends only
// when the server closes the idle connection, as a partial file. A receive buffer of those same 32 KiB always has
// room for the DATA of one read, and still stays within what an h2c upgrade may leave over after its 101 (more
// than 32 KiB there is refused by libcurl).
inline void receive_http2_whole(CURL* curl) { curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 32L * 1024); }

}  // namespace tessary::test
