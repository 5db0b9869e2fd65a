/*
 * Declares a function that takes a title and returns its normalized copy.
 */
#pragma once
#include <string>

std::string normalizeTitle(const std::string &title);
