/*
 * Builds schema records as plain QVariantMaps: the small builders describe one argument each, and
 * Tool gathers them under the closed parameters object of a named tool.
 */
#include "App/AI/Tools/HVAIToolSchemas.h"

namespace hvai::schema {

QVariantMap String() { return {{"type", "string"}}; }
QVariantMap PositiveInteger() { return {{"type", "integer"}, {"minimum", qint64(1)}}; }
QVariantMap Boolean() { return {{"type", "boolean"}}; }
QVariantMap Object() { return {{"type", "object"}}; }

// A negative bound is left out, while 0 is written as a real one: StringList(1) gives minItems 1
// and no maxItems.
QVariantMap StringList(int minItems, int maxItems) {
    QVariantMap m{{"type", "array"}, {"items", String()}};
    if (minItems >= 0) m.insert("minItems", qint64(minItems));
    if (maxItems >= 0) m.insert("maxItems", qint64(maxItems));
    return m;
}

QVariantMap Enum(const QStringList& values) {
    QVariantList list;
    for (const QString& v : values) list.append(v);
    return {{"type", "string"}, {"enum", list}};
}

// The order of required is kept. Its names are not compared with properties here, so both must be
// changed together.
QVariantMap Tool(const QString& name, const QString& description, const QVariantMap& properties,
                 const QStringList& required) {
    QVariantList req;
    for (const QString& r : required) req.append(r);
    return {{"name", name},
            {"description", description},
            {"parameters", QVariantMap{{"type", "object"},
                                       {"properties", properties},
                                       {"required", req},
                                       {"additionalProperties", false}}}};
}

}  // namespace hvai::schema
