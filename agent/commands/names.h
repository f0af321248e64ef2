// What a name from the platform must look like before it becomes part of a
// path or of a shell command line.
#pragma once

#include <string>

// ASCII letters, digits, ".", "_" and "-" only; never "." or "..".
// An empty name passes only when `mayBeEmpty`.
bool isSafeName(const std::string& name, bool mayBeEmpty = false);

// A user module's directory name: at most 24 characters, each an ASCII
// letter, a digit or "_".
bool isModuleName(const std::string& name);
