/*
 * Feeds packets, content and times in seconds to HVAIStreamActivity by hand, so no clock runs, and
 * checks the status map it gives back.
 */
#include "App/AI/Providers/HVAIStreamActivity.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace hvai;

TEST(StreamActivity, StatusLines) {
    HVAIStreamActivity fresh(100);
    QVariantMap s = fresh.statusAt(100);
    EXPECT_EQ(s.value("message").toString(), QStringLiteral("请求已发出 · 等待服务端响应"));
    EXPECT_EQ(s.value("waiting"), QVariant(true));
    EXPECT_EQ(s.value("phase").toString(), QStringLiteral("waiting"));
    // 15.9 seconds have passed; the text shows whole seconds, cut down to 15.
    EXPECT_EQ(fresh.statusAt(115.9).value("message").toString(), QStringLiteral("等待服务端数据 · 15 秒无新数据"));

    HVAIStreamActivity bytesOnly(0);
    bytesOnly.packetAt(1, 10);
    bytesOnly.packetAt(2, 0);  // an empty chunk changes nothing
    EXPECT_EQ(bytesOnly.statusAt(3).value("message").toString(), QStringLiteral("正在接收响应数据 · 尚未返回可显示内容"));
    // Counted from the packet at 1, since the empty one at 2 does not restart the idle time: 3 - 1
    // = 2.
    EXPECT_EQ(bytesOnly.statusAt(3).value("packetIdleSeconds").toDouble(), 2);

    HVAIStreamActivity reasoning(0);
    reasoning.packetAt(1, 5);
    reasoning.contentAt(1, QStringLiteral("reasoning"));
    reasoning.contentAt(2, QStringLiteral("bogus"));
    reasoning.packetAt(4, 5);
    // The unknown kind at 2 is ignored: 4.5 - 1 = 3.5 shows as 3, where counting from 2 would show
    // 2.
    EXPECT_EQ(reasoning.statusAt(4.5).value("message").toString(), QStringLiteral("正在接收思考内容 · 最近内容 3 秒前"));
    reasoning.packetAt(21, 5);  // keep-alive bytes 20 s after the last content
    s = reasoning.statusAt(21);
    EXPECT_EQ(s.value("message").toString(), QStringLiteral("连接有数据，等待模型内容 · 20 秒无新内容"));
    EXPECT_EQ(s.value("waiting"), QVariant(true));
    reasoning.contentAt(22, QStringLiteral("tool_request"));
    EXPECT_EQ(reasoning.statusAt(22).value("message").toString(), QStringLiteral("正在接收工具请求 · 最近内容 0 秒前"));
}
