/*
 * Joins a title's words with single spaces and lowercases them, so " Big  Cat " becomes "big cat".
 */
#include "Normalize.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

std::string normalizeTitle(const std::string &title) {
	std::string out;
	std::istringstream words(title);
	std::string word;
	while (words >> word) {
		if (!out.empty()) out += ' ';
		out += word;
	}
	// The unsigned char parameter keeps bytes above 127 within tolower's valid range.
	std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return (char)std::tolower(c); });
	return out;
}
