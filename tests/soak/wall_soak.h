// The wall run of the soak program: 16 players in one process, each drawing
// into its own child window of one host window (a 4x4 grid), playing live
// RTSP streams and looping HTTP clips, opened, stopped and closed at random
// by four host threads (each player is called by one thread only) while the
// others play. Every few seconds the live stream stalls, loses 5 % of its
// packets or goes back to normal (wall_sources.h).
//
//   quorvel_soak --wall SECONDS [SEED]
//
// Prints one "rss" line per second and, at regular quiet points (every player
// closed on every thread, the allocator's free pages handed back), a "quiet"
// line; at the end the same summary of the quiet samples as the plain run,
// the slowest stop and close seen, and "soak completed". A call that has not
// returned after two minutes is named, with what every host thread is doing,
// and the program aborts.
#pragma once

int RunWallSoak(int argc, char **argv);
