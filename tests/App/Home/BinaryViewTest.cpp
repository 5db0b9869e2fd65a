// The binary analysis page, opened from the received-file page of the real
// launch on a real arm64 dylib linked by ld64.lld.

#include "HomeLaunchFixture.h"

#include "App/Home/HVBinaryView.h"
#include "App/Home/HVIncoming.h"
#include "App/Home/HVReceiveController.h"
#include "App/MachO/bridge/HVAIBinaryStage.h"
#include "Platform/UIKit/AlertController.h"

#include "tests/App/MachO/TestImages.h"

using namespace fw::ui;

class BinaryViewTest : public HomeLaunch {
protected:
    // The incoming state is reset before the launch and again after the shutdown, so no received
    // file carries over from one test to the next.
    void SetUp() override {
        HVIncomingResetForTesting();
        HomeLaunch::SetUp();
    }
    void TearDown() override {
        HomeLaunch::TearDown();
        HVIncomingResetForTesting();
    }
    // Walks the user's path: the file is handed over as a URL, the receive sheet appears, its
    // binary action is tapped and the analysis page is pushed. Returns null when a page on the way
    // does not appear, so callers assert the result first.
    HVBinaryView* open(const machotest::Bytes& bytes) {
        const QString path = outside.filePath("libDemo.dylib");
        fw::Files::writeAtomically(path, QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
        EXPECT_TRUE(AppDelegate::shared().openURL(QUrl::fromLocalFile(path).toString()));
        SpinUntil([&] { return qobject_cast<NavigationController*>(presenter.topViewController()); }, 15000);
        sheet = qobject_cast<NavigationController*>(presenter.topViewController());
        auto* receive = sheet ? qobject_cast<HVReceiveController*>(sheet->topViewController()) : nullptr;
        if (!receive) return nullptr;
        // The action is found by its key, not its position, so reordering the list does no harm.
        // The actions sit in section 1 of the table.
        int row = -1;
        for (int i = 0; i < receive->actions.size(); ++i)
            if (receive->actions[i].value(3) == "binary") row = i;
        EXPECT_GE(row, 0);
        receive->tableView()->tapRow({1, row});
        SpinUntil([&] { return qobject_cast<HVBinaryView*>(sheet->topViewController()); }, 15000);
        auto* page = qobject_cast<HVBinaryView*>(sheet->topViewController());
        if (page) settle(page);
        return page;
    }
    // The first short spin gives a request just triggered the chance to set busy; without it the
    // wait could end before the work began. A failed assertion leaves only this helper, not the
    // calling test.
    void settle(HVBinaryView* page) {
        Spin(10);
        ASSERT_TRUE(SpinUntil([&] { return !page->busy; }, 15000));
        Spin(10);
    }
    // Taps an action of the menu as the user does.
    void pick(HVBinaryView* page, const QString& title) {
        page->menu();
        ASSERT_TRUE(presenter.tap(title));
        settle(page);
    }
    NavigationController* sheet = nullptr;
};

TEST_F(BinaryViewTest, OverviewListingsDisassemblyPagingAndHeaders) {
    HVBinaryView* page = open(machotest::buildDylib(machotest::kSampleSource));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title(), QString("二进制分析"));
    // The checks below index rows directly, so the count has to be asserted first.
    ASSERT_GE(page->rows.size(), 3);
    EXPECT_TRUE(page->rows[0].startsWith("架构  arm64\n大小  ")) << page->rows[0].toStdString();
    EXPECT_EQ(page->rows[1], QString("未发现映像加密标记；字符串仍可能经过单独编码或混淆。"));
    EXPECT_TRUE(page->rows.join("\n").contains("__TEXT / __text\n地址 0x"));
    screenshot("binary-overview");

    pick(page, "符号表");
    EXPECT_TRUE(page->rows.join("\n").contains("已定义符号")) << page->rows.join("|").toStdString();
    page->query = "no-such-symbol-anywhere";
    pick(page, "符号表");
    EXPECT_EQ(page->rows, QStringList{"当前筛选没有结果。"});
    // The filter stays on the page between requests and would narrow the listings that follow.
    page->query.clear();

    pick(page, "ARM64 反汇编");
    ASSERT_FALSE(page->rows.isEmpty());
    EXPECT_TRUE(page->rows[0].startsWith("0x")) << page->rows[0].toStdString();
    EXPECT_TRUE(page->tableView()->lastCell({0, 0})->textColor.isValid());
    // Whether there is a second page depends on the size of the sample's code, hence the
    // condition. The next offset is read before the tap, because the new answer replaces last.
    if (page->rows.last() == "继续读取下一页…") {
        const quint64 next = page->last->value("next_offset").toULongLong();
        page->tableView()->tapRow({0, int(page->rows.size() - 1)});
        settle(page);
        EXPECT_EQ(page->offset, next);
    }
    // Tapping a row copies its text.
    page->tableView()->tapRow({0, 0});
    EXPECT_EQ(fw::sys::Pasteboard::general().string(), page->rows[0]);

    pick(page, "导出 Objective-C 头文件");
    ASSERT_EQ(page->rows.size(), 2) << page->rows.join("|").toStdString();
    EXPECT_TRUE(page->rows[0].startsWith("已导出 ")) << page->rows[0].toStdString();
    EXPECT_EQ(page->rows[1], QString("分享头文件 ZIP"));
    // Compared with the count afterwards to tell that the tap presented something new.
    const int before = presenter.count();
    page->tableView()->tapRow({0, 1});
    ASSERT_TRUE(SpinUntil([&] { return presenter.count() > before; }, 5000));
    EXPECT_EQ(presenter.top()->kind, PresentationRecord::Kind::Share);
    presenter.swipeAway();
    Spin(20);
    // The same input again: the note must say that the earlier export for this hash was reused.
    pick(page, "导出 Objective-C 头文件");
    EXPECT_TRUE(page->last && page->last->value("note").toString().startsWith("复用同一哈希输入的已有导出"));

    // A changed copy is refused on every request; the page stays usable.
    const QString input = holvane::binary::Root() + "/" + page->entry.value("binaryInputID").toString() + "/input.dylib";
    QByteArray bytes = fw::Files::readFile(input);
    // Flipping the lowest bit of the last byte always changes the content and keeps the length, so
    // comparing sizes would not reveal it.
    bytes[bytes.size() - 1] = char(bytes.back() ^ 1);
    ASSERT_TRUE(fw::Files::writeAtomically(input, bytes));
    pick(page, "结构与加密范围");
    EXPECT_EQ(page->rows, QStringList{"二进制副本已变化，请重新添加附件"});
}

TEST_F(BinaryViewTest, TheSearchDialogStoresItsFieldsEvenWhileBusy) {
    HVBinaryView* page = open(machotest::buildDylib(machotest::kSampleSource));
    ASSERT_TRUE(page);
    // Set by hand, with no request behind it, so the page stays busy for as long as the test
    // needs.
    page->busy = true;  // a request still running
    page->search();
    AlertController* alert = presenter.topAlert();
    ASSERT_TRUE(alert);
    alert->textFields()[0]->setText("Greeter");
    alert->textFields()[1]->setText("0x4000");
    // Taken before the tap: the dialog must store both fields, yet start no read that would
    // replace these rows.
    const QStringList rows = page->rows;
    ASSERT_TRUE(presenter.tap("读取"));
    Spin(20);
    EXPECT_EQ(page->query, QString("Greeter"));
    EXPECT_EQ(page->address, QString("0x4000"));
    EXPECT_EQ(page->rows, rows);
    // No request will ever clear the flag, so the test does it itself before the shutdown.
    page->busy = false;
}
