#pragma once

#include <cstdio>

// Counts the scans (start-of-scan markers) of the JPEG file read from `file`'s current position,
// without decoding anything: marker segments are passed over by their length, entropy-coded data
// is searched for the next marker as libjpeg does, and the count ends at the end-of-image marker.
// Stops counting once it passes `limit`, so the answer is at most limit + 1.
int countJpegScans(FILE* file, int limit);
