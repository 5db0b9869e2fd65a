#pragma once
// Transfer names: how a received file is named when the user saves it by
// hand into the app's Documents folder (no shared container). The name
// carries a fixed prefix, the item UUID and a shortened safe form of the
// file's own name, so the app recognises transfers by name alone and never
// takes a stray file of the user's for one.
//
//   "Holvane-Receive-" + <item UUID as given> + "--" + <safe name>

#include <QList>
#include <QString>
#include <QUrl>

inline const QString kHVShareTransferPrefix = QStringLiteral("Holvane-Receive-");

// The transfer name, or a null string when the UUID text is no UUID (or
// either argument is null).
QString HVShareTransferName(const QString& originalName, const QString& itemUUID);
// The safe name embedded in a well-formed transfer name, else null.
QString HVShareTransferOriginalName(const QString& fileName);
// Up to 20 transfer files (regular, at most 4 GiB) lying directly in folder.
QList<QUrl> HVShareTransferPending(const QString& folder);
