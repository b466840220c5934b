#pragma once

#include <cstdint>
#include <string>

// `number` in decimal with a comma between groups of three digits: "5,424,246".
std::string groupedNumber(std::uint64_t number);
