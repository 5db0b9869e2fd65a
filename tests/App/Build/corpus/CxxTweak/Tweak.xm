#import <UIKit/UIKit.h>
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "Normalize.hpp"

static std::mutex titlesLock;
static std::map<std::string, std::vector<std::string>> titles;

static std::vector<std::string> sortedTitles(const std::string &key) {
	std::lock_guard<std::mutex> guard(titlesLock);
	std::vector<std::string> copy = titles[key];
	std::sort(copy.begin(), copy.end());
	copy.erase(std::unique(copy.begin(), copy.end()), copy.end());
	return copy;
}

%hook UIViewController
- (void)setTitle:(NSString *)title {
	%orig;
	if (!title) return;
	std::string key = std::string(object_getClassName(self));
	{
		std::lock_guard<std::mutex> guard(titlesLock);
		titles[key].push_back(normalizeTitle([title UTF8String]));
	}
	if (sortedTitles(key).size() > 100) titles.erase(key);
}
%end
