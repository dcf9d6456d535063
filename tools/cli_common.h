// Pieces shared by the commands of the quorvel command-line host.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Where the tool writes its own messages. The library's diagnostics go to the
// process's standard error, which the tool silences unless asked for them.
FILE *ToolOut();
FILE *ToolErr();
void SilenceLibraryDiagnostics();

// "m:ss" or "h:mm:ss" for a time in microseconds.
std::string FormatTime(int64_t microseconds);

// Parses a number; false when the text is not one whole number.
bool ParseDouble(const std::string &text, double *value);
bool ParseInt(const std::string &text, int *value);

// The file name without its folders, and the folder (with a trailing '/', or
// "" for the current one).
std::string BaseName(const std::string &path);
std::string DirName(const std::string &path);
// The path without its extension.
std::string StripExtension(const std::string &path);

// The low 16 bits of a player result, in words.
const char *ResultKindText(uint32_t code);

int CommandInfo(const std::vector<std::string> &args);
int CommandThumbs(const std::vector<std::string> &args);
int CommandPlay(const std::vector<std::string> &args);
