#pragma once
// New ids are UUID strings in NSUUID's form: 36 characters, upper-case hex.

#include <QString>

namespace fw::UUID {

// A fresh random (version 4) UUID, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
QString string();
// Whether text is a UUID in the 8-4-4-4-12 hex form (either case, no braces),
// as NSUUID's initWithUUIDString: accepts.
bool isValid(const QString& text);
// The upper-case form of a valid UUID string, else empty.
QString normalized(const QString& text);

}  // namespace fw::UUID
