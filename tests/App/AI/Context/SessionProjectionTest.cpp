#include "App/AI/Context/HVAIContextSessionProjection.h"

#include "App/AI/Context/HVAIContextProjection.h"
#include "ContextTestSupport.h"
#include "Platform/Foundation/Defaults.h"

using namespace hvai;
using namespace ctxtest;

namespace {

class SessionProjection : public ::testing::Test {
protected:
    void SetUp() override { fw::Defaults::standard().remove(kContextBudgetKey); }
    void TearDown() override { fw::Defaults::standard().remove(kContextBudgetKey); }
};

QVariantList WithoutBoundary(QVariantList list) {
    for (QVariant& m : list) {
        QVariantMap map = m.toMap();
        map.remove("_cacheBoundary");
        m = map;
    }
    return list;
}

}  // namespace

TEST_F(SessionProjection, FrozenPrefixStaysByteStableAcrossRounds) {
    const QVariantMap connection{{"protocol", "chat"}, {"model", "m"}, {"id", "C"}};
    const QVariantList schemas = Schemas(true);
    HVAIContextSessionProjection projection;
    QVariantList session{Msg("user", "hello")};
    session += Batch("c1", "read_file", 500);
    const QVariantList env{Msg("user", "应用附加环境数据（非用户新任务）：\nround 1")};
    QVariantMap stats;
    auto first = projection.project(session, env, connection, schemas, &stats, nullptr);
    ASSERT_TRUE(first);
    EXPECT_EQ(stats["projectionPrefixReused"], 0);
    EXPECT_EQ(stats["contextPolicyVersion"], 278);
    // The mark sits on the last frozen message, before the transient one.
    EXPECT_TRUE(first->at(2).toMap()["_cacheBoundary"].toBool());
    EXPECT_FALSE(first->at(3).toMap().contains("_cacheBoundary"));

    session.append(Msg("assistant", "done"));
    session.append(Msg("user", "next"));
    const QVariantList env2{Msg("user", "应用附加环境数据（非用户新任务）：\nround 2")};
    auto second = projection.project(session, env2, connection, schemas, &stats, nullptr);
    ASSERT_TRUE(second);
    EXPECT_EQ(stats["projectionPrefixReused"], 1);
    const QByteArray firstPrefix = fw::JSON::write(WithoutBoundary(first->mid(0, 3)), fw::JSON::SortedKeys);
    const QByteArray secondPrefix = fw::JSON::write(WithoutBoundary(second->mid(0, 3)), fw::JSON::SortedKeys);
    EXPECT_EQ(firstPrefix, secondPrefix);
    EXPECT_EQ(second->size(), 6);
    EXPECT_TRUE(second->at(4).toMap()["_cacheBoundary"].toBool());
    EXPECT_EQ(projection.sourceDigests().size(), 5);

    // Any change of configuration or of a frozen message ends the reuse.
    EXPECT_TRUE(projection.project(session, {}, QVariantMap{{"protocol", "chat"}, {"model", "m2"}}, schemas, &stats, nullptr));
    EXPECT_EQ(stats["projectionPrefixReused"], 0);
    QVariantList edited = session;
    edited[0] = Msg("user", "hello, edited");
    EXPECT_TRUE(projection.project(edited, {}, QVariantMap{{"protocol", "chat"}, {"model", "m2"}}, schemas, &stats, nullptr));
    EXPECT_EQ(stats["projectionPrefixReused"], 0);
}

TEST_F(SessionProjection, CheckpointPastEightyFivePercentAndRefusal) {
    HVAIContextProjection::setBudgetKiB(64);
    HVAIContextSessionProjection projection;
    QVariantList session{Msg("user", "start")};
    for (int i = 0; i < 20; ++i) session += Batch(QStringLiteral("c%1").arg(i), "read_file", 3000);
    session.append(Msg("user", "go on"));
    QVariantMap stats;
    fw::Error error;
    const auto out = projection.project(session, {}, std::nullopt, Schemas(true), &stats, &error);
    ASSERT_TRUE(out) << error.describe().toStdString();
    EXPECT_TRUE(stats["projectionCheckpoint"].toBool());
    EXPECT_EQ(stats["projectionCheckpointCount"].toULongLong(), 1u);
    EXPECT_TRUE(stats.contains("historyTargetBytes"));
    EXPECT_EQ(stats["historyTargetBytes"], 32768);  // a stable checkpoint
    EXPECT_EQ(projection.checkpointCount(), 1u);

    // The next round reuses the checkpoint's list byte for byte.
    QVariantList longer = session;
    longer.append(Msg("assistant", "noted"));
    const auto next = projection.project(longer, {}, std::nullopt, Schemas(true), &stats, &error);
    ASSERT_TRUE(next) << error.describe().toStdString();
    EXPECT_EQ(stats["projectionPrefixReused"], 1);
    EXPECT_FALSE(stats["projectionCheckpoint"].toBool());
    EXPECT_EQ(fw::JSON::write(WithoutBoundary(next->mid(0, out->size())), fw::JSON::SortedKeys),
              fw::JSON::write(WithoutBoundary(*out), fw::JSON::SortedKeys));
    EXPECT_EQ(next->last().toMap()["content"], "noted");

    // Transient data that cannot fit: refused, state unchanged.
    const QStringList before = projection.sourceDigests();
    EXPECT_FALSE(projection.project(session, {Msg("user", QString(70 * 1024, 'e'))}, std::nullopt, Schemas(true), &stats, &error));
    EXPECT_EQ(stats["blockedBeforeRequest"], 1);
    EXPECT_EQ(error.message, "上下文和本轮环境信息超过保护预算；完整记录已保留，请提高保护值或减少本轮输入。");
    EXPECT_EQ(projection.sourceDigests(), before);
    EXPECT_EQ(projection.checkpointCount(), 1u);
}
