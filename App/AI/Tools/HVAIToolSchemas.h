#pragma once
// Argument schemas of the agent's own tools, written once and shared by the
// toolbox, the web tools and the settings tool. Each builder returns a JSON
// schema record in the shape the tool registry validates.
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace hvai::schema {

QVariantMap String();
QVariantMap PositiveInteger();
QVariantMap Boolean();
QVariantMap Object();
QVariantMap StringList(int minItems = -1, int maxItems = -1);
QVariantMap Enum(const QStringList& values);

// {name, description, parameters: {type object, properties, required,
// additionalProperties false}}.
QVariantMap Tool(const QString& name, const QString& description, const QVariantMap& properties,
                 const QStringList& required = {});

}  // namespace hvai::schema
