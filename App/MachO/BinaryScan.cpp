// The obfuscation scan (read-only evidence with confidences) and the
// bounded decode action (Base64, hexadecimal text, XOR with a given key).
// Neither executes code nor guesses keys or encodings.

#include "App/MachO/HVAIBinaryParse.h"


#include "Platform/Foundation/Text.h"

#include <array>
#include <cmath>

namespace holvane::binary {

namespace {

bool InSlice(View slice, uint64_t offset, uint64_t count) { return Range(slice.size, offset, count); }

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The bytes as text when every one of them is 7-bit ASCII.
std::optional<QString> Ascii(const QByteArray& bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
    return QString::fromLatin1(bytes);
}

// Strict standard Base64: whole padded groups of the RFC 4648 alphabet.
std::optional<QByteArray> Base64(const QByteArray& text) {
    QByteArray compact;
    for (char c : text)
        if (!Space(c)) compact.append(c);
    if (compact.size() % 4 != 0) return std::nullopt;
    const qsizetype n = compact.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = compact[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (alphabet) continue;
        if (c != '=' || i < n - 2 || (i == n - 2 && compact[n - 1] != '=')) return std::nullopt;
    }
    const auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return decoded.decoded;
}

QString Utf8OrEmpty(const QByteArray& bytes) { return fw::Text::decodeUTF8(bytes).value_or(QString()); }

QVariantMap Finding(const char* kind, const char* confidence, const char* severity, const QVariant& evidence,
                    const QString& message) {
    return {{"kind", kind}, {"confidence", confidence}, {"severity", severity}, {"evidence", evidence}, {"message", message}};
}

}  // namespace

double Entropy(View slice, uint64_t offset, uint64_t count) {
    if (count == 0 || !InSlice(slice, offset, count)) return 0;
    std::array<uint64_t, 256> counts{};
    for (uint64_t i = 0; i < count; ++i) ++counts[slice.data[offset + i]];
    double sum = 0;
    for (uint64_t c : counts) {
        if (!c) continue;
        const double p = double(c) / double(count);
        sum -= p * std::log2(p);
    }
    return sum;
}

QVariantMap ObfuscationScan(const Summary& s) {
    qint64 instructions = 0, conditional = 0, indirect = 0, returns = 0;
    for (const SectionRecord& r : s.sections) {
        if (!r.executable || Intersects(r.offset, r.size, s.encryption)) continue;
        const uint64_t n = std::min<uint64_t>(r.size, 4194304);
        if (!InSlice(s.slice, r.offset, n)) continue;
        for (uint64_t k = 0; k + 4 <= n; k += 4) {
            ++instructions;
            const uint8_t* p = s.slice.data + r.offset + k;
            const uint32_t word = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
            const auto facts = Branch(word, r.address + k);
            if (!facts) continue;
            if (facts->value("conditional").toBool()) ++conditional;
            const QString kind = facts->value("branchKind").toString();
            if (kind.startsWith(QLatin1String("indirect"))) ++indirect;
            if (kind == QLatin1String("return")) ++returns;
        }
    }
    QVariantList findings;
    if (!s.encryption.empty())
        findings.append(Finding("image_encryption", "confirmed", "high", s.encryptionRanges,
                                QStringLiteral("Mach-O 存在 LC_ENCRYPTION_INFO 加密范围；静态反编译不能还原这部分，需要可读取的解密副本或运行时证据。")));
    if (instructions > 0 && indirect >= 2 && conditional >= 8)
        findings.append(Finding("dispatcher_like_control_flow", "heuristic", "medium",
                                QVariantMap{{"instructions", instructions}, {"conditionalBranches", conditional},
                                            {"indirectTransfers", indirect}},
                                QStringLiteral("条件分支和间接跳转组合疑似控制流平坦化或自定义调度器；需继续用 CFG、函数级反汇编和受限轨迹确认。")));
    if (instructions >= 65 && conditional * 100 / instructions >= 19)
        findings.append(Finding("branch_density", "heuristic", "low",
                                QVariantMap{{"instructions", instructions}, {"conditionalBranches", conditional}},
                                QStringLiteral("条件分支密度偏高，可能是 OLLVM/opaque predicate，也可能只是状态机代码，不能单凭此项认定混淆。")));
    for (const SectionRecord& r : s.sections) {
        if (r.executable || r.zeroFill) continue;
        const uint64_t n = std::min<uint64_t>(r.size, 1048576);
        if (n < 256 || !InSlice(s.slice, r.offset, n) || Intersects(r.offset, n, s.encryption)) continue;
        const double entropy = Entropy(s.slice, r.offset, n);
        if (entropy < 7.5) continue;
        findings.append(Finding("high_entropy_data", "heuristic", "medium",
                                QVariantMap{{"section", r.name.isEmpty() ? QStringLiteral("?") : r.name},
                                            {"entropy", entropy}, {"bytes", qint64(n)}},
                                QStringLiteral("数据节熵值较高，可能是压缩、加密或随机化资源；需定位引用和解码函数，不能直接当作密钥或明文。")));
    }
    QString confidence = QStringLiteral("none");
    if (!findings.isEmpty())
        confidence = findings.first().toMap().value("confidence").toString() == QLatin1String("confirmed")
                         ? QStringLiteral("confirmed")
                         : QStringLiteral("heuristic");
    return {{"findings", findings},
            {"confidence", confidence},
            {"metrics", QVariantMap{{"instructions", instructions}, {"conditionalBranches", conditional},
                                    {"indirectTransfers", indirect}, {"returns", returns}}},
            {"note", QStringLiteral("只读启发式证据扫描；不执行目标代码、不恢复未知密钥、不宣称完成通用解混淆。")}};
}

std::optional<QByteArray> DecodeHex(const std::optional<QString>& text, bool key, fw::Error* error) {
    const QString label = key ? QStringLiteral("key_hex") : QStringLiteral("file_offset/byte_count 所选内容");
    const QString hint =
        key ? QStringLiteral("请核对已知 XOR 密钥；使用成对十六进制字节，如 00 或 0x00，勿填写普通文本或猜测密钥。")
            : QStringLiteral("encoding=hex 要求文件内存放十六进制文本，并非任意机器码；请核对切片内文件偏移和精确字节长度，排除末尾 "
                             "NUL。没有编码依据时继续 symbols/strings/disassemble 分析。");
    if (!text) return Fail(error, QStringLiteral("%1 不是 ASCII 十六进制文本。%2").arg(label, hint));
    QString normalised;
    QString piece;
    auto flush = [&]() -> bool {
        if (piece.isEmpty()) return true;
        if (piece.startsWith(QLatin1String("0x")) || piece.startsWith(QLatin1String("0X"))) piece.remove(0, 2);
        if (piece.isEmpty() || piece.size() % 2) return false;
        normalised += piece;
        piece.clear();
        return true;
    };
    for (QChar c : *text) {
        if (c.isSpace()) {
            if (!flush()) return Fail(error, QStringLiteral("%1 的十六进制字节未成对。%2").arg(label, hint));
        } else {
            piece += c;
        }
    }
    if (!flush()) return Fail(error, QStringLiteral("%1 的十六进制字节未成对。%2").arg(label, hint));
    if (normalised.isEmpty() || (key && normalised.size() > 128))
        return Fail(error, QStringLiteral("%1 %2。%3").arg(label, key ? QStringLiteral("应为 1–64 字节") : QStringLiteral("为空"), hint));
    for (qsizetype i = 0; i < normalised.size(); ++i)
        if (!QStringLiteral("0123456789abcdefABCDEF").contains(normalised[i]))
            return Fail(error, QStringLiteral("%1 在规范化后第 %2 个字符出现非十六进制内容。%3").arg(label).arg(i + 1).arg(hint));
    return QByteArray::fromHex(normalised.toLatin1());
}

std::optional<QVariantMap> Decode(const Summary& s, const QVariantMap& args, fw::Error* error) {
    const bool hasOffset = args.contains("file_offset"), hasCount = args.contains("byte_count");
    const uint64_t offset = hasOffset ? args.value("file_offset").toULongLong() : 0;
    const uint64_t count = hasCount ? args.value("byte_count").toULongLong() : 0;
    if (!hasOffset || !hasCount || count < 1 || count > 8192 || !InSlice(s.slice, offset, count))
        return Fail(error, QStringLiteral("解码需指定切片内 file_offset 和 1–8192 字节 byte_count"));
    if (Intersects(offset, count, s.encryption))
        return Fail(error, QStringLiteral("所选范围属于映像加密区域，不适用此编码解码工具"));
    const QByteArray selected(reinterpret_cast<const char*>(s.slice.data + offset), qsizetype(count));
    const QString encoding = args.value("encoding").toString();
    QByteArray output;
    if (encoding == QLatin1String("base64")) {
        const auto decoded = Ascii(selected) ? Base64(selected) : std::nullopt;
        if (!decoded)
            return Fail(error, QStringLiteral("file_offset/byte_count 所选内容不符合 Base64；核对切片内文件偏移和精确长度，排除末尾 "
                                              "NUL。没有编码依据时继续其他分析，不要重复相同失败调用。"));
        output = *decoded;
    } else if (encoding == QLatin1String("hex")) {
        const auto decoded = DecodeHex(Ascii(selected), false, error);
        if (!decoded) return std::nullopt;
        output = *decoded;
    } else if (encoding == QLatin1String("xor")) {
        const std::optional<QString> keyText =
            args.contains("key_hex") ? std::optional<QString>(args.value("key_hex").toString()) : std::nullopt;
        const auto key = DecodeHex(keyText, true, error);
        if (!key) return std::nullopt;
        output = selected;
        for (qsizetype i = 0; i < output.size(); ++i) output[i] = char(output[i] ^ (*key)[i % key->size()]);
    } else {
        return Fail(error, QStringLiteral("encoding 请选择 base64、hex 或 xor；XOR 需给出已知 key_hex"));
    }
    const QByteArray shown = output.left(4096);
    return QVariantMap{{"encoding", encoding},
                       {"decodedBytes", qint64(output.size())},
                       {"hex", QString::fromLatin1(shown.toHex())},
                       {"text", Utf8OrEmpty(shown)},
                       {"truncated", qint64(output.size() > 4096 ? 1 : 0)},
                       {"note", QStringLiteral("本机有界字节变换；XOR 仅使用给定密钥，不尝试恢复未知密钥。与 FairPlay 映像解密无关。")}};
}

}  // namespace holvane::binary
