// Configuration files the platform has the router download and restore.
#pragma once

#include <string>

// The download URL in the platform's answer to "setconfig": the body bare or
// as a JSON string, without the blanks and line ends around it.
std::string setConfigUrl(const std::string& received);
