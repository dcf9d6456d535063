// The render thread: "video_refresh_thread" draws the player's current picture
// into the host window through an SDL renderer and a streaming 4:2:0 texture,
// fitted to the window by the display aspect, turned and mirrored as the
// picture record asks.
#pragma once

struct PlayerCtx;

// Destroys the player's texture and renderer, each if present. The caller
// does not hold SharedSdlLock.
void DestroyRenderObjects(PlayerCtx *player);

// Thread body of "video_refresh_thread"; the argument is the PlayerCtx.
int video_refresh_thread(void *player);
