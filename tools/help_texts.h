// The command's help texts.
#pragma once

#include <cstdio>

// The summary of every command, for "quorvel --help" and wrong use.
void PrintUsage(FILE *out);
// The help of one command; false when there is no such command.
bool PrintCommandHelp(const char *command, FILE *out);
