/*
 * Unit tests pin down the download diagnostics: how classifyFailure picks a code, title, retry
 * hint and advice in first-match order (certificate evidence, then HTTP status, then system
 * error); the Windows version checks, description and advice; queryOsVersion on the host; and the
 * exact text of buildDiagnosticReport. Small helpers split a report into UTF-8 lines so single
 * lines can be compared with readable failure output. failureOf builds a record with only the
 * three classification inputs set. Most tests are tables, and SCOPED_TRACE names the row that
 * failed.
 */
#include "net/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace dorevodar {
namespace {

using testing::utf8;

// The lines of a report (CR LF separated), as UTF-8 for readable failures.
std::vector<std::string> linesOf(std::u16string_view report) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        // When no separator remains, find returns npos and end - start is huge, but substr clamps
        // the count to the rest of the view, so the final line without a trailing CR LF is still
        // collected. An empty report therefore yields one empty line, and a report ending in CR LF
        // yields a trailing empty line.
        const std::size_t end = report.find(u"\r\n", start);
        lines.push_back(utf8(report.substr(start, end - start)));
        // The break comes after the push so the last segment is kept; testing before pushing would
        // drop the final report line.
        if (end == std::u16string_view::npos)
            break;
        // Skip both code units of the separator; a lone CR or LF is never a split point.
        start = end + 2;
    }
    return lines;
}

// The report line that starts with `label`.
std::string lineStartingWith(std::u16string_view report, const std::string& label) {
    // Only the first line with the prefix is returned, so the label must be specific enough not to
    // match an earlier line.
    for (const std::string& line : linesOf(report)) {
        if (line.starts_with(label))
            return line;
    }
    // A sentinel that names the missing label makes EXPECT_EQ print a readable mismatch instead of
    // an empty string that could look like a blank line.
    return "<no line " + label + ">";
}

// Only the system error, security flags and HTTP status are set; every other field keeps
// NetworkFailure's default, which the empty-record test shows printing as empty text or
// substitutes.
NetworkFailure failureOf(std::uint32_t systemError, std::uint32_t flags, std::uint32_t status) {
    NetworkFailure f;
    f.systemError = systemError;
    f.securityFlags = flags;
    f.httpStatus = status;
    return f;
}

// ---------------------------------------------------------------------------------------------
// classifyFailure

TEST(ClassifyFailureTest, FirstMatchingRowWins) {
    struct Case {
        const char* what;
        NetworkFailure failure;
        std::u16string code;
        std::u16string title;
        bool retryable;
    };
    // The wait variants each copy the base record and change one field, so every row isolates one
    // condition: a zero wait, the flag missing, a system error present, or a 503 status present.
    NetworkFailure wait = failureOf(0, 0, 0);
    wait.serverWaitFlag = true;
    wait.serverWaitSeconds = 30;
    NetworkFailure waitZero = wait;
    waitZero.serverWaitSeconds = 0;
    NetworkFailure waitNoFlag = wait;
    waitNoFlag.serverWaitFlag = false;
    NetworkFailure waitWithError = wait;
    waitWithError.systemError = 12002;
    NetworkFailure waitOn503 = failureOf(0, 0, 503);
    waitOn503.serverWaitFlag = true;
    waitOn503.serverWaitSeconds = 30;

    // The rows show the precedence. Certificate evidence wins even over a 404 or a system error
    // (12002 with flag 0x1 gives DL-T006, not a timeout). A status other than 0 or 200 beats the
    // system error ("404 with timeout" gives DL-H404) and beats the server wait ("503 with
    // Retry-After"). A server wait counts only with the flag set, a wait above zero and no system
    // error. Statuses 300 to 399 map to H3XX, 500 and above (even 999) to H5XX, and other statuses
    // (100, 206, 400, 408) to DL-HTTP. Only the N001 to N004 rows are retryable.
    const Case cases[] = {
        // Certificate evidence, by system error or by flag, outranks everything else.
        {"revoked", failureOf(12170, 0, 0), u"DL-T005", u"服务器证书已被撤销", false},
        {"revoked flag", failureOf(0, 0x4, 404), u"DL-T005", u"服务器证书已被撤销", false},
        {"name", failureOf(12038, 0, 0), u"DL-T004", u"下载服务器身份不匹配", false},
        {"name flag", failureOf(12175, 0x10, 0), u"DL-T004", u"下载服务器身份不匹配", false},
        {"date", failureOf(12037, 0, 0), u"DL-T002", u"证书有效期校验失败", false},
        {"404 with date flag", failureOf(0, 0x20, 404), u"DL-T002", u"证书有效期校验失败", false},
        {"ca", failureOf(12045, 0, 0), u"DL-T003", u"无法验证服务器证书", false},
        {"ca flag", failureOf(0, 0x8, 200), u"DL-T003", u"无法验证服务器证书", false},
        {"revocation check", failureOf(12057, 0, 0), u"DL-T006", u"无法完成证书状态检查", false},
        {"revocation check flag", failureOf(12002, 0x1, 0), u"DL-T006", u"无法完成证书状态检查",
         false},
        {"revoked before name", failureOf(0, 0x4 | 0x10 | 0x20, 0), u"DL-T005",
         u"服务器证书已被撤销", false},
        {"name before date", failureOf(12037, 0x10, 0), u"DL-T004", u"下载服务器身份不匹配", false},
        // Then the HTTP status.
        {"server wait", wait, u"DL-WAIT", u"服务器要求稍后重试", false},
        {"server wait of 0 s", waitZero, u"DL-U001", u"操作未完成", false},
        {"wait seconds without flag", waitNoFlag, u"DL-U001", u"操作未完成", false},
        {"wait with system error", waitWithError, u"DL-N003", u"下载连接超时", true},
        {"503 with Retry-After", waitOn503, u"DL-H5XX", u"下载服务器暂时异常", false},
        {"407", failureOf(0, 0, 407), u"DL-P001", u"代理需要认证", false},
        {"401", failureOf(0, 0, 401), u"DL-H403", u"下载服务器拒绝访问", false},
        {"403", failureOf(0, 0, 403), u"DL-H403", u"下载服务器拒绝访问", false},
        {"404", failureOf(0, 0, 404), u"DL-H404", u"下载文件不存在", false},
        {"404 with timeout", failureOf(12002, 0, 404), u"DL-H404", u"下载文件不存在", false},
        {"429", failureOf(0, 0, 429), u"DL-H429", u"下载请求过于频繁", false},
        {"500", failureOf(0, 0, 500), u"DL-H5XX", u"下载服务器暂时异常", false},
        {"503", failureOf(0, 0, 503), u"DL-H5XX", u"下载服务器暂时异常", false},
        {"999", failureOf(0, 0, 999), u"DL-H5XX", u"下载服务器暂时异常", false},
        {"300", failureOf(0, 0, 300), u"DL-H3XX", u"下载地址发生重定向", false},
        {"301", failureOf(0, 0, 301), u"DL-H3XX", u"下载地址发生重定向", false},
        {"399", failureOf(0, 0, 399), u"DL-H3XX", u"下载地址发生重定向", false},
        {"400", failureOf(0, 0, 400), u"DL-HTTP", u"下载服务器响应异常", false},
        {"408", failureOf(0, 0, 408), u"DL-HTTP", u"下载服务器响应异常", false},
        {"206", failureOf(0, 0, 206), u"DL-HTTP", u"下载服务器响应异常", false},
        {"100", failureOf(12030, 0, 100), u"DL-HTTP", u"下载服务器响应异常", false},
        // Then the system error (status 0 or 200).
        {"timeout", failureOf(12002, 0, 0), u"DL-N003", u"下载连接超时", true},
        {"timeout on 200", failureOf(12002, 0, 200), u"DL-N003", u"下载连接超时", true},
        {"access denied", failureOf(5, 0, 0), u"DL-N005", u"网络操作被拒绝", false},
        {"name not resolved", failureOf(12007, 0, 0), u"DL-N001", u"无法解析下载连接地址", true},
        {"cannot connect", failureOf(12029, 0, 0), u"DL-N002", u"无法连接下载服务器", true},
        {"connection error", failureOf(12030, 0, 0), u"DL-N004", u"下载连接中断", true},
        {"proxy script", failureOf(12166, 0, 0), u"DL-P001", u"系统代理配置不可用", false},
        {"proxy download", failureOf(12167, 0, 0), u"DL-P001", u"系统代理配置不可用", false},
        {"proxy execution", failureOf(12177, 0, 0), u"DL-P001", u"系统代理配置不可用", false},
        {"proxy service", failureOf(12178, 0, 0), u"DL-P001", u"系统代理配置不可用", false},
        {"proxy detection", failureOf(12180, 0, 0), u"DL-P001", u"系统代理配置不可用", false},
        {"cancelled", failureOf(12017, 0, 0), u"DL-CANCEL", u"操作已取消", false},
        {"secure channel", failureOf(12157, 0, 0), u"DL-T001", u"安全连接验证失败", false},
        {"invalid certificate", failureOf(12169, 0, 0), u"DL-T001", u"安全连接验证失败", false},
        {"secure failure", failureOf(12175, 0, 0), u"DL-T001", u"安全连接验证失败", false},
        {"wrong usage", failureOf(12179, 0, 0), u"DL-T001", u"安全连接验证失败", false},
        {"nothing", failureOf(0, 0, 0), u"DL-U001", u"操作未完成", false},
        {"200 with flag 0x2", failureOf(0, 0x2, 200), u"DL-U001", u"操作未完成", false},
        {"internal error", failureOf(12004, 0, 0), u"DL-U001", u"操作未完成", false},
        {"unknown", failureOf(0xFFFFFFFF, 0x40, 0), u"DL-U001", u"操作未完成", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DiagnosticCode code = classifyFailure(c.failure);
        EXPECT_EQ(utf8(code.code), utf8(c.code));
        EXPECT_EQ(utf8(code.title), utf8(c.title));
        EXPECT_EQ(code.retryable, c.retryable);
        // Every classified row, the unknown fallback included, must carry advice, because the
        // report prints it on its own line.
        EXPECT_FALSE(code.advice.empty());
    }
}

// Both rows share the code DL-P001, so a caller cannot tell them apart by code. The 407 status and
// the proxy-configuration system errors must still get different titles and advice.
TEST(ClassifyFailureTest, TheTwoProxyRowsGiveDifferentAdvice) {
    EXPECT_EQ(classifyFailure(failureOf(0, 0, 407)).advice,
              u"请检查系统代理或联系网络管理员，程序不会删除代理设置。");
    EXPECT_EQ(classifyFailure(failureOf(12180, 0, 0)).advice,
              u"请检查自动代理脚本和系统代理；程序不会绕过组织代理。");
}

// ---------------------------------------------------------------------------------------------
// Windows version

TEST(WindowsVersionTest, CapabilityChecks) {
    struct Case {
        OsVersionInfo os;
        bool win81;
        bool win11;
    };
    // Windows 8.1 or later means version 6.3 or any later major.minor, including hypothetical 7.0
    // and 9.0. Windows 11 needs major 10 and build 22000 or above, so 10.0.21999 and 9.0 build
    // 30000 fail. An invalid record fails both checks even with a Windows 11 build. The six
    // initialiser values are major, minor, build, service pack major, processor architecture and
    // the valid flag.
    const Case cases[] = {
        {{6, 1, 7601, 1, 9, true}, false, false},    {{6, 2, 9200, 0, 9, true}, false, false},
        {{6, 3, 9600, 0, 9, true}, true, false},     {{10, 0, 19045, 0, 9, true}, true, false},
        {{10, 0, 21999, 0, 9, true}, true, false},   {{10, 0, 22000, 0, 9, true}, true, true},
        {{9, 0, 30000, 0, 9, true}, true, false},    {{7, 0, 100, 0, 9, true}, true, false},
        {{10, 0, 22631, 0, 9, false}, false, false},
    };
    for (const Case& c : cases) {
        // The trace shows major.minor.build, because the struct alone would not print in the
        // failure output.
        SCOPED_TRACE(std::to_string(c.os.major) + "." + std::to_string(c.os.minor) + "." +
                     std::to_string(c.os.build));
        EXPECT_EQ(isWindows81OrLater(c.os), c.win81);
        EXPECT_EQ(isWindows11(c.os), c.win11);
    }
}

TEST(WindowsVersionTest, DescriptionAndAdvice) {
    struct Case {
        OsVersionInfo os;
        std::u16string description;
        std::u16string advice;
    };
    // The description joins name, architecture and build with " / ". Architecture 9 reads as x64,
    // 0 as x86, and 12 or 5 as an unaccepted architecture. Version 10.0 becomes Windows 11 only
    // from build 22000. 6.0, 6.4 and 11.0 fall back to the unverified name, with any service pack
    // still appended. Windows 7 without SP1 gets its own advice, and an invalid record skips the
    // numbers entirely.
    const Case cases[] = {
        {{10, 0, 22631, 0, 9, true},
         u"Windows 11 / x64 / 构建 22631",
         u"Windows "
         u"10/"
         u"11：保留支持的现代安全协议；只有选择跟随系统设置时才读取系统代理。组织策略或证书问题需由"
         u"管理员处理。"},
        {{10, 0, 22000, 0, 12, true},
         u"Windows 11 / 其他架构（尚未验收） / 构建 22000",
         u"Windows "
         u"10/"
         u"11：保留支持的现代安全协议；只有选择跟随系统设置时才读取系统代理。组织策略或证书问题需由"
         u"管理员处理。"},
        {{10, 0, 21999, 0, 0, true},
         u"Windows 10 / x86 / 构建 21999",
         u"Windows "
         u"10/"
         u"11：保留支持的现代安全协议；只有选择跟随系统设置时才读取系统代理。组织策略或证书问题需由"
         u"管理员处理。"},
        {{6, 1, 7601, 1, 0, true},
         u"Windows 7 SP1 / x86 / 构建 7601",
         u"Windows 7 SP1：程序会尝试显式使用 TLS "
         u"1.2；实际结果见失败阶段。请检查官方系统更新和证书环境，缺少某个 KB "
         u"不代表一定不能连接。"},
        {{6, 1, 7600, 0, 9, true},
         u"Windows 7 / x64 / 构建 7600",
         u"Windows 7 未检测到 SP1。请先通过微软官方渠道检查 SP1 "
         u"和适用更新，程序不会静默安装系统补丁。"},
        {{6, 2, 9200, 0, 9, true},
         u"Windows 8 / x64 / 构建 9200",
         u"Windows 8：显式使用 TLS 1.2；只有选择跟随系统设置时才处理旧系统代理。不要套用 Windows 7 "
         u"的注册表或补丁。"},
        {{6, 3, 9600, 0, 5, true},
         u"Windows 8.1 / 其他架构（尚未验收） / 构建 9600",
         u"Windows 8.1：使用 TLS "
         u"1.2；只有选择跟随系统设置时才启用系统自动代理。请检查时间、证书与官方更新。"},
        {{6, 0, 6002, 2, 9, true},
         u"Windows（未验证版本） SP2 / x64 / 构建 6002",
         u"该版本尚未验收，仅尝试应用内安全连接，不修改系统配置。"},
        {{6, 4, 9841, 0, 9, true},
         u"Windows（未验证版本） / x64 / 构建 9841",
         u"该版本尚未验收，仅尝试应用内安全连接，不修改系统配置。"},
        {{11, 0, 30000, 0, 9, true},
         u"Windows（未验证版本） / x64 / 构建 30000",
         u"该版本尚未验收，仅尝试应用内安全连接，不修改系统配置。"},
        {{10, 0, 22631, 0, 9, false},
         u"Windows（版本检测失败，不执行系统修改）",
         u"无法识别系统能力，请提供诊断信息；不执行注册表或补丁修改。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.description));
        EXPECT_EQ(utf8(describeWindows(c.os)), utf8(c.description));
        // The advice is the line after the system line of a report.
        const std::vector<std::string> lines =
            linesOf(buildDiagnosticReport(failureOf(12002, 0, 0), c.os));
        // Asserting first stops the test before lines[5] could index past the end of a short
        // report.
        ASSERT_GE(lines.size(), 6u);
        // The report places version, code, title and code advice first, so the system line is
        // index 4 and its advice index 5 whenever the classification has advice.
        EXPECT_EQ(lines[4], "系统：" + utf8(c.description));
        EXPECT_EQ(lines[5], utf8(c.advice));
    }
}

TEST(WindowsVersionTest, QueryOnThisMachine) {
    const OsVersionInfo os = queryOsVersion();
#ifdef _WIN32
    // The system's own version (Wine reports the Windows version its prefix is set to): at
    // least Windows 7 (6.1), with a build number, and a system line that names it.
    EXPECT_TRUE(os.valid);
    // Versions below 6.1 would not meet this check, so a host older than Windows 7 fails the test.
    EXPECT_TRUE(os.major > 6 || (os.major == 6 && os.minor >= 1)) << os.major << "." << os.minor;
    EXPECT_GT(os.build, 0u);
    // A known version by name ("Windows 7", "Windows 10"...), not "Windows（...）".
    EXPECT_FALSE(describeWindows(os).starts_with(u"Windows（")) << utf8(describeWindows(os));
#else
    // There is no Windows version to read here; the report says so instead of guessing.
    EXPECT_FALSE(os.valid);
    // Off Windows every numeric field stays zero and valid is false, which describeWindows turns
    // into the detection-failed description.
    EXPECT_EQ(os.major, 0u);
    EXPECT_EQ(os.minor, 0u);
    EXPECT_EQ(os.build, 0u);
    EXPECT_EQ(os.servicePackMajor, 0u);
#endif
#if defined(__x86_64__)
    // The architecture is checked apart from the platform branch, so it must follow the compile
    // target even where no Windows version is read: 9 for x86-64 and 12 for AArch64.
    EXPECT_EQ(os.processorArchitecture, 9u);
#elif defined(__aarch64__)
    EXPECT_EQ(os.processorArchitecture, 12u);
#endif
}

// ---------------------------------------------------------------------------------------------
// buildDiagnosticReport

TEST(DiagnosticReportTest, FullReportOfATimedOutAttempt) {
    NetworkFailure f;
    f.stage = u"等待响应头";
    f.host = u"cdn.example.com";
    f.systemError = 12002;
    f.connectionMode = u"直连：IPv4 优先，失败自动切换";
    f.actualPath = u"直连（本请求禁用 HTTP 代理）";
    f.lastObservation = u"已发送请求，等待响应头";
    f.requestMs = 20013;
    f.lastStageMs = 20001;
    f.attempt = 2;
    f.requestId = u"4242-9876543-3";
    f.outcome = u"允许临时故障退避重试";
    f.stageTimings = u"解析 3 ms；连接 12 ms；TLS 45 ms";
    f.attemptStartUtc = u"2024-05-06T07:08:09Z";
    f.objectKind = u"文件";
    f.addressPolicy = u"仅 IPv4";
    f.connectionAddress = u"203.0.113.7";
    f.component = u"libcurl/OpenSSL";
    f.componentError = 28;
    const OsVersionInfo os{10, 0, 19045, 0, 9, true};

    // The report is a fixed sequence of labelled lines joined by CR LF, with none after the last.
    // An HTTP status of 0 prints as not received. A libcurl component switches the error label to
    // the compatibility-code wording. The attempt prints against a fixed total of 3. The address
    // gets a family suffix.
    const std::u16string expected =
        u"更新器版本：1.1.5\r\n"
        u"诊断编号：DL-N003\r\n"
        u"下载连接超时\r\n"
        u"请检查网络后重试；未完成的文件会重新下载。\r\n"
        u"系统：Windows 10 / x64 / 构建 19045\r\n"
        u"Windows "
        u"10/"
        u"11：保留支持的现代安全协议；只有选择跟随系统设置时才读取系统代理。组织策略或证书问题需由"
        u"管理员处理。\r\n"
        u"阶段：等待响应头\r\n"
        u"主机：cdn.example.com\r\n"
        u"兼容分类码：12002；安全标志：0\r\n"
        u"HTTP 状态：未收到\r\n"
        u"服务器等待秒数：0\r\n"
        u"连接方式：直连：IPv4 优先，失败自动切换\r\n"
        u"实际路径：直连（本请求禁用 HTTP 代理）\r\n"
        u"地址策略：仅 IPv4\r\n"
        u"连接地址：203.0.113.7（IPv4）\r\n"
        u"下载组件：libcurl/OpenSSL；组件错误码：28\r\n"
        u"请求编号：4242-9876543-3；尝试：2/3\r\n"
        u"对象类别：文件\r\n"
        u"尝试开始 UTC：2024-05-06T07:08:09Z\r\n"
        u"请求耗时毫秒：20013；最后阶段耗时毫秒：20001\r\n"
        u"最后观测：已发送请求，等待响应头\r\n"
        u"阶段观测耗时：解析 3 ms；连接 12 ms；TLS 45 ms\r\n"
        u"处理结果：允许临时故障退避重试";
    EXPECT_EQ(utf8(buildDiagnosticReport(f, os)), utf8(expected));
}

TEST(DiagnosticReportTest, EmptyRecordPrintsTheSubstitutes) {
    // With a default record, the connection mode, path, address policy, address, object kind,
    // start time and last observation print substitute text, and empty stage timings print their
    // own substitute. Stage, host, component, request id and outcome stay blank after their
    // labels.
    const std::u16string expected =
        u"更新器版本：1.1.5\r\n"
        u"诊断编号：DL-U001\r\n"
        u"操作未完成\r\n"
        u"暂时无法确定原因，请复制诊断信息交给游戏管理员。\r\n"
        u"系统：Windows（版本检测失败，不执行系统修改）\r\n"
        u"无法识别系统能力，请提供诊断信息；不执行注册表或补丁修改。\r\n"
        u"阶段：\r\n"
        u"主机：\r\n"
        u"系统错误码：0；安全标志：0\r\n"
        u"HTTP 状态：未收到\r\n"
        u"服务器等待秒数：0\r\n"
        u"连接方式：尚未记录\r\n"
        u"实际路径：尚未确认\r\n"
        u"地址策略：尚未记录\r\n"
        u"连接地址：尚未记录\r\n"
        u"下载组件：；组件错误码：0\r\n"
        u"请求编号：；尝试：0/3\r\n"
        u"对象类别：尚未记录\r\n"
        u"尝试开始 UTC：尚未记录\r\n"
        u"请求耗时毫秒：0；最后阶段耗时毫秒：0\r\n"
        u"最后观测：尚未记录\r\n"
        u"阶段观测耗时：无可独立计量的阶段\r\n"
        u"处理结果：";
    EXPECT_EQ(utf8(buildDiagnosticReport(NetworkFailure{}, OsVersionInfo{})), utf8(expected));
}

TEST(DiagnosticReportTest, ReceivedContentAndServerWait) {
    NetworkFailure ok = failureOf(0, 0, 200);
    // A 200 with no error or flags classifies as DL-RECEIVED, and that report has no advice line.
    // The system line therefore moves up to index 3 instead of 4.
    const std::vector<std::string> received = linesOf(buildDiagnosticReport(ok, OsVersionInfo{}));
    ASSERT_GE(received.size(), 4u);
    EXPECT_EQ(received[1], "诊断编号：DL-RECEIVED");
    EXPECT_EQ(received[2], "请求内容接收完成，尚须业务校验。");
    EXPECT_EQ(received[3], "系统：Windows（版本检测失败，不执行系统修改）");
    EXPECT_EQ(lineStartingWith(buildDiagnosticReport(ok, OsVersionInfo{}), "HTTP 状态："),
              "HTTP 状态：200");

    // Any error or flag makes a 200 an unfinished attempt.
    ok.securityFlags = 0x2;
    EXPECT_EQ(linesOf(buildDiagnosticReport(ok, OsVersionInfo{}))[1], "诊断编号：DL-U001");

    NetworkFailure wait;
    wait.serverWaitFlag = true;
    // The largest 64-bit value must print in full decimal, so the wait field is neither truncated
    // nor shown in another form.
    wait.serverWaitSeconds = 18446744073709551615ull;
    const std::u16string report = buildDiagnosticReport(wait, OsVersionInfo{});
    EXPECT_EQ(linesOf(report)[1], "诊断编号：DL-WAIT");
    EXPECT_EQ(lineStartingWith(report, "服务器等待秒数："), "服务器等待秒数：18446744073709551615");
}

TEST(DiagnosticReportTest, CodeLabelAndAddressFamily) {
    struct Case {
        std::u16string component;
        std::u16string address;
        std::string codeLine;
        std::string addressLine;
    };
    // Only a component that is exactly libcurl or starts with libcurl/ gets the compatibility-code
    // label; libcurlx and other components keep the system-error label. In these rows addresses
    // with colons are tagged IPv6, dotted ones IPv4, and an empty address prints the substitute
    // with no family.
    const Case cases[] = {
        {u"libcurl/OpenSSL", u"127.0.0.1", "兼容分类码：12175；安全标志：8",
         "连接地址：127.0.0.1（IPv4）"},
        {u"libcurl/GnuTLS", u"::1", "兼容分类码：12175；安全标志：8", "连接地址：::1（IPv6）"},
        {u"libcurl", u"10.0.0.1", "兼容分类码：12175；安全标志：8", "连接地址：10.0.0.1（IPv4）"},
        {u"libcurlx", u"::1", "系统错误码：12175；安全标志：8", "连接地址：::1（IPv6）"},
        {u"WinHTTP/Schannel", u"2001:db8::5", "系统错误码：12175；安全标志：8",
         "连接地址：2001:db8::5（IPv6）"},
        {u"", u"", "系统错误码：12175；安全标志：8", "连接地址：尚未记录"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.component));
        NetworkFailure f = failureOf(12175, 0x8, 0);
        f.component = c.component;
        f.connectionAddress = c.address;
        const std::u16string report = buildDiagnosticReport(f, OsVersionInfo{});
        // The expected label is cut from the expected line at the full-width colon, so this finds
        // the line by the label the case expects; if the report used the other label, the sentinel
        // would not match.
        EXPECT_EQ(lineStartingWith(report, c.codeLine.substr(0, c.codeLine.find("："))),
                  c.codeLine);
        EXPECT_EQ(lineStartingWith(report, "连接地址："), c.addressLine);
        // The component text is echoed as given, empty included, followed by the component error
        // code, which failureOf leaves at its default of 0.
        EXPECT_EQ(lineStartingWith(report, "下载组件："),
                  "下载组件：" + utf8(c.component) + "；组件错误码：0");
    }
}

}  // namespace
}  // namespace dorevodar
