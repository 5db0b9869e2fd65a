// The runtime-risk scan over real project folders.
#include "App/Build/HVRuntimeRisks.h"

#include "BuildTestSupport.h"

using namespace fw::build;
using namespace buildtest;

namespace {

QStringList where(const QVariantList& findings) {
    QStringList out;
    for (const QVariant& f : findings)
        out << f.toMap()["file"].toString() + ":" + QString::number(f.toMap()["line"].toLongLong());
    out.sort();
    return out;
}

}  // namespace

TEST(RuntimeRisks, FindsCodeShapesOutsideCommentsAndLiterals) {
    QTemporaryDir tmp;
    const QString root = tmp.path();
    writeFile(root + "/Tweak.x",
              "// NSClassFromString(@\"A\")\n"
              "NSString *s = @\"NSClassFromString(x)\";\n"
              "Class c = NSClassFromString(@\"SBIcon\");\n"
              "id r = ((id (*)(id, SEL))/* cast */objc_msgSend)(o, @selector(x));\n"
              "[o setValue:^(int a) {\n  return a;\n} forKey:@\"handler\"];\n");
    writeFile(root + "/Other.c", "void *c = NSClassFromString(x);\n");
    writeFile(root + "/Lib.cpp", "void *c = NSClassFromString(x);\n");
    writeFile(root + "/.git/x.m", "NSClassFromString(x);\n");
    writeFile(root + "/build/.cache/x.m", "NSClassFromString(x);\n");
    const QVariantList findings = HVRuntimeRisks(root);
    EXPECT_EQ(where(findings), (QStringList{"Tweak.x:3", "Tweak.x:4", "Tweak.x:5"}));
    ASSERT_EQ(findings.size(), 3);
    const QVariantMap kvc = findings[0].toMap();  // patterns in table order
    EXPECT_EQ(kvc["line"].toLongLong(), 5);
    EXPECT_TRUE(kvc["message"].toString().startsWith("运行风险建议：通过 KVC 设置 block"));
    EXPECT_EQ(kvc.keys().size(), 7);
    EXPECT_EQ(kvc["path"], root + "/Tweak.x");
    EXPECT_EQ(kvc["column"].toLongLong(), 1);
    EXPECT_EQ(kvc["severity"], "运行风险建议（待人工核对）");
    EXPECT_EQ(kvc["automaticFix"], QVariant(false));
    EXPECT_EQ(findings[1].toMap()["line"].toLongLong(), 4);
    EXPECT_EQ(findings[2].toMap()["line"].toLongLong(), 3);
}

TEST(RuntimeRisks, SizeLimitLinksAndFindingLimit) {
    QTemporaryDir tmp, outside;
    const QString root = tmp.path();
    const QByteArray call = "NSClassFromString(x);\n";
    QByteArray exact = call;
    exact.append(QByteArray(2097152 - call.size(), ' '));
    writeFile(root + "/exact.m", exact);
    writeFile(root + "/over.m", exact + " ");
    writeFile(outside.path() + "/far.m", call);
    ASSERT_TRUE(QFile::link(outside.path() + "/far.m", root + "/far.m"));
    ASSERT_TRUE(QFile::link(outside.path(), root + "/dir"));
    EXPECT_EQ(where(HVRuntimeRisks(root)), QStringList{"exact.m:1"});

    QTemporaryDir many;
    QByteArray calls;
    for (int i = 0; i < 125; ++i) calls += call;
    writeFile(many.path() + "/a.m", calls);
    writeFile(many.path() + "/b.m", calls);
    EXPECT_EQ(HVRuntimeRisks(many.path()).size(), 200);
}
