// The help texts of the quorvel command. They say what the manual page
// (quorvel.1) says, more briefly; a test holds the two to the same options.
#include "help_texts.h"

#include <cstring>

namespace {

struct CommandHelp {
    const char *name;
    const char *text;
};

const CommandHelp kCommands[] = {
    {"play",
     "usage: quorvel play FILE|URL [options]\n"
     "Plays a local file or a network stream (http, rtmp, rtsp) in a window, with sound.\n"
     "The window has the shape of the picture as shown (turned by the rotation the file\n"
     "carries and by --angle, at its display aspect), at its own size or shrunk to fit\n"
     "inside 90 % of the screen.\n"
     "\n"
     "  --speed X          play at X times the normal speed (above 0; default 1)\n"
     "  --volume X         volume factor, 0 or more (default 1)\n"
     "  --angle D          turn the picture by D degrees clockwise\n"
     "  --hflip            mirror the picture left to right\n"
     "  --vflip            mirror the picture top to bottom\n"
     "  --audio-track N    play the audio stream with index N (as info lists them; any\n"
     "                     other number is refused)\n"
     "  --audio-file F     play the sound of file F instead of the source's own\n"
     "  --subtitle F       draw the subtitle file F (SRT, ASS, SSA) on the picture; a\n"
     "                     missing file, one of another kind or one without a line\n"
     "                     that parses is refused\n"
     "  --subtitle-track N draw the subtitle stream with index N of the source (as info\n"
     "                     lists them; any other number is refused)\n"
     "  --start SECONDS    begin at this time\n"
     "  --paused           show the first picture (or the one at --start) and pause\n"
     "  --visual V         what a source without video shows: cover (its cover picture,\n"
     "                     else spectrum bars; the default), spectrum or none\n"
     "  --verbose          show the library's diagnostics on standard error\n"
     "\n"
     "Keys while playing:\n"
     "  space              pause or resume\n"
     "  Left, Right        seek 10 s back or forward\n"
     "  PageUp, PageDown   go to the next or the previous chapter\n"
     "  . ,                while paused: step one picture forward or back\n"
     "  Up, Down           volume up or down by 0.1 (0 to 4)\n"
     "  v                  subtitles off or on\n"
     "  a                  next visual for a source without video: none, cover, spectrum\n"
     "  s                  snapshot: a PNG beside the file (quorvel-snapshot-N.png for streams)\n"
     "  q, Escape          quit\n"
     "\n"
     "Exit status: 0 when played to the end or quit, 1 when playback failed, 2 for bad arguments.\n"},
    {"info",
     "usage: quorvel info FILE [--json]\n"
     "Prints the duration, the audio and video properties, the tracks and the chapters\n"
     "of a media file.\n"
     "Needs no X display.\n"
     "\n"
     "  --json             print the facts as one JSON object\n"
     "  --verbose          show the library's diagnostics on standard error\n"
     "\n"
     "Exit status: 0 on success, 1 when the file cannot be opened, 2 for bad arguments.\n"},
    {"thumbs",
     "usage: quorvel thumbs FILE [--count N] [--width W] [--exact] [--out DIR] [--sheet PNG]\n"
     "Writes N thumbnails spread evenly over the media as FILE-001.png, FILE-002.png, ...\n"
     "\n"
     "  --count N          number of thumbnails, 1 to 1000 (default 10)\n"
     "  --width W          width in pixels, 16 to 4096 (default 320); the height follows the aspect,\n"
     "                     and a picture taller than wide is W high instead\n"
     "  --exact            the picture at each time, not the nearest key frame's (slower)\n"
     "  --out DIR          folder for the thumbnails (default: the current folder)\n"
     "  --sheet PNG        also write a contact sheet of all thumbnails with their times\n"
     "  --verbose          show the library's diagnostics on standard error\n"
     "\n"
     "Exit status: 0 when every thumbnail was written, 1 otherwise, 2 for bad arguments.\n"},
    {"thumbnail",
     "usage: quorvel thumbnail INPUT OUTPUT.png [--size N] [--time SECONDS|PERCENT%]\n"
     "Writes one thumbnail for a desktop file manager: a PNG carrying the keys Thumb::URI,\n"
     "Thumb::MTime, Thumb::Size, Thumb::Mimetype and Thumb::Movie::Length. INPUT is a file\n"
     "name or a file:// URI. Thumb::Mimetype is the type of the container the file holds\n"
     "(audio/mpeg, video/mp4, video/x-matroska, ...). The file is written whole or not\n"
     "at all.\n"
     "\n"
     "  --size N           longest side in pixels, 16 to 4096 (default 256); never larger\n"
     "                     than the picture itself\n"
     "  --time T           the picture's time: seconds, or a percentage of the duration\n"
     "                     (default 10%; the first picture of media shorter than 1 s)\n"
     "  --verbose          show the library's diagnostics on standard error\n"
     "\n"
     "Exit status: 0 when the thumbnail was written, 1 when it was not, 2 for bad arguments.\n"},
};

}  // namespace

void PrintUsage(FILE *out) {
    std::fprintf(out,
                 "usage: quorvel COMMAND ... [--verbose]\n"
                 "  quorvel play FILE|URL [--speed X] [--volume X] [--angle D] [--hflip] [--vflip]\n"
                 "                        [--audio-track N] [--audio-file F] [--subtitle F]\n"
                 "                        [--subtitle-track N] [--start SECONDS] [--paused]\n"
                 "                        [--visual none|cover|spectrum]\n"
                 "  quorvel info FILE [--json]\n"
                 "  quorvel thumbs FILE [--count N] [--width W] [--exact] [--out DIR] [--sheet PNG]\n"
                 "  quorvel thumbnail INPUT OUTPUT.png [--size N] [--time SECONDS|PERCENT%%]\n"
                 "\n"
                 "Keys while playing: space pause/resume, Left/Right seek -/+10 s, PageUp/PageDown\n"
                 "next/previous chapter, . and , step a picture while paused, Up/Down volume,\n"
                 "v subtitles off/on, a next visual, s snapshot (PNG beside the file), q or Escape quit.\n"
                 "Subtitles (--subtitle F, or --subtitle-track N for a stream of the source) are\n"
                 "drawn on the picture.\n"
                 "--verbose (any command) shows the library's diagnostics on standard error.\n"
                 "quorvel COMMAND --help tells more of one command; the manual page is quorvel(1).\n");
}

bool PrintCommandHelp(const char *command, FILE *out) {
    for (const CommandHelp &help : kCommands) {
        if (std::strcmp(help.name, command) == 0) {
            std::fputs(help.text, out);
            return true;
        }
    }
    return false;
}
