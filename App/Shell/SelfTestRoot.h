#pragma once
// The root that "--self-test" and "--self-test-project" put in place of the
// tabs: the build engine's own screen with the import flow attached. On a
// machine without a display the console goes to standard output and the
// app quits when the build, or the whole repeat series, has ended.

#include "Platform/UIKit/ViewController.h"

#include <QStringList>

fw::ui::ViewController* HVSelfTestRoot(const QStringList& arguments, bool headless);
