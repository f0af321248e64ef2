// What the router's download tool may be given.
#pragma once

#include <string>

// Only http and https URLs (any letter case) go to the router's curl:
// anything else could reach it as an option ("-K file" makes it read a
// config file and write where that says) or fetch a local file (file://).
bool isDownloadUrl(const std::string& url);
