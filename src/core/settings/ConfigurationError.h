// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <stdexcept>

// A settings file that cannot be opened. what() is the French sentence shown to the player.
class ConfigurationError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
