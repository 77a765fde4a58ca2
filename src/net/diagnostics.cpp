/*
 * Maps one network failure to a row of a fixed table of diagnostic codes, titles and advice, and
 * formats the full report of an attempt. classifyRow picks the row by checking certificate errors
 * first, then the HTTP status, then the transport's error code. classifyFailure and
 * buildDiagnosticReport both read the table through it. The report also describes the Windows
 * version and architecture from an OsVersionInfo filled by queryOsVersion, with advice chosen per
 * version.
 */
#include "net/diagnostics.h"

#include <array>
#include <string>
#include <string_view>

#include "core/updater_version.h"
#include "core/text.h"
#include "platform/os_info.h"

namespace dorevodar {
namespace {

// Rows of the diagnostic table, in the order of kRows below.
enum Row : std::size_t {
    // The enumerators index kRows directly, so a row added here must be added at the same position
    // in kRows.
    kT005,
    kT004,
    kT002,
    kT003,
    kT006,
    kWait,
    kProxyAuth,
    kH403,
    kH404,
    kH429,
    kH5xx,
    kH3xx,
    kHttp,
    kN003,
    kN005,
    kN001,
    kN002,
    kN004,
    kProxyConfig,
    kCancel,
    kT001,
    kU001,
    kRowCount
};

// One table row: the code shown to the user, a short title, the advice text, and whether the
// failure is marked as worth retrying; only the N003, N001, N002 and N004 rows set it.
struct RowText {
    std::u16string_view code;
    std::u16string_view title;
    std::u16string_view advice;
    bool retryable;
};

// The texts are long; one row per two lines reads better than wrapped literals.
// clang-format off
constexpr std::array<RowText, kRowCount> kRows = {{
    {u"DL-T005", u"服务器证书已被撤销",
     u"已停止下载，请联系游戏管理员检查证书。不能跳过验证。", false},
    {u"DL-T004", u"下载服务器身份不匹配",
     u"可能存在网络拦截或服务器证书错误，请更换可信网络或联系管理员。", false},
    {u"DL-T002", u"证书有效期校验失败",
     u"请检查电脑日期、时间；也可能是服务器证书过期，不能仅凭此错误判断电脑时间不准。", false},
    {u"DL-T003", u"无法验证服务器证书",
     u"可能缺少系统信任证书，也可能存在代理拦截。请通过官方系统更新处理，不要安装来源不明的根证书。", false},
    {u"DL-T006", u"无法完成证书状态检查",
     u"请检查网络是否允许访问证书验证服务；这不代表证书已被撤销。", false},
    {u"DL-WAIT", u"服务器要求稍后重试",
     u"请等待服务器允许的时间；切换连接方式不会提前重试。", false},
    {u"DL-P001", u"代理需要认证",
     u"请检查系统代理或联系网络管理员，程序不会删除代理设置。", false},
    {u"DL-H403", u"下载服务器拒绝访问",
     u"请联系游戏管理员检查下载权限。修改或重装电脑系统通常不能解决此问题。", false},
    {u"DL-H404", u"下载文件不存在",
     u"发布文件可能已变更，请重试更新检查；持续出现时联系游戏管理员。", false},
    {u"DL-H429", u"下载请求过于频繁",
     u"请等待服务器要求的时间后重试，不要连续点击。", false},
    {u"DL-H5XX", u"下载服务器暂时异常",
     u"请稍后重试或联系游戏管理员，无需修改电脑设置。", false},
    {u"DL-H3XX", u"下载地址发生重定向",
     u"为保护下载安全，本更新器拒绝重定向，请管理员检查发布地址。", false},
    {u"DL-HTTP", u"下载服务器响应异常",
     u"请复制诊断信息交给游戏管理员。", false},
    {u"DL-N003", u"下载连接超时",
     u"请检查网络后重试；未完成的文件会重新下载。", true},
    {u"DL-N005", u"网络操作被拒绝",
     u"请检查网络策略或联系管理员。此错误发生在网络调用阶段，不代表磁盘没有写入权限。", false},
    {u"DL-N001", u"无法解析下载连接地址",
     u"请检查网络和代理。故障可能涉及代理主机，不能直接断定 CDN 域名失效。", true},
    {u"DL-N002", u"无法连接下载服务器",
     u"网络、代理或服务器可能暂时不可用，请检查连接后重试。", true},
    {u"DL-N004", u"下载连接中断",
     u"可能是网络波动或安全协议协商失败，可尝试重新连接。", true},
    {u"DL-P001", u"系统代理配置不可用",
     u"请检查自动代理脚本和系统代理；程序不会绕过组织代理。", false},
    {u"DL-CANCEL", u"操作已取消",
     u"可以重新启动更新检查。", false},
    {u"DL-T001", u"安全连接验证失败",
     u"尚无法确认是协议、证书还是网络拦截问题，请复制诊断信息；不会降级为 HTTP。", false},
    {u"DL-U001", u"操作未完成",
     u"暂时无法确定原因，请复制诊断信息交给游戏管理员。", false},
}};
// clang-format on

// WinHTTP error codes read by the classification that the transports do not report themselves.
constexpr std::uint32_t kErrCertRevoked = 12170;
constexpr std::uint32_t kErrCertName = 12038;
constexpr std::uint32_t kErrCertDate = 12037;
constexpr std::uint32_t kErrInvalidCa = 12045;
constexpr std::uint32_t kErrRevocationCheck = 12057;
constexpr std::uint32_t kErrAccessDenied = 5;

// Certificate conditions are tested first, in the fixed order revoked, wrong name, date, untrusted
// root, revocation check; each matches on either the system error or the security flag. For
// example, a failure with systemError 12038 and httpStatus 404 gives kT004, not kH404.
Row classifyRow(const NetworkFailure& f) {
    const std::uint32_t error = f.systemError;
    const std::uint32_t flags = f.securityFlags;
    if (error == kErrCertRevoked || (flags & secflag::kCertRevoked) != 0)
        return kT005;
    if (error == kErrCertName || (flags & secflag::kWrongName) != 0)
        return kT004;
    if (error == kErrCertDate || (flags & secflag::kDateInvalid) != 0)
        return kT002;
    if (error == kErrInvalidCa || (flags & secflag::kUntrustedRoot) != 0)
        return kT003;
    if (error == kErrRevocationCheck || (flags & secflag::kRevocationCheckFailed) != 0) {
        return kT006;
    }

    const std::uint32_t status = f.httpStatus;
    // With no HTTP status, only a server-requested wait of a nonzero number of seconds with no
    // error picks kWait; anything else falls through to the error switch.
    if (status == 0) {
        if (error == 0 && f.serverWaitFlag && f.serverWaitSeconds != 0)
            return kWait;
    } else if (status == 407) {
        return kProxyAuth;
    } else if (status == 401 || status == 403) {
        return kH403;
    } else if (status == 404) {
        return kH404;
    } else if (status == 429) {
        return kH429;
    } else if (status >= 500) {
        return kH5xx;
    } else if (status >= 300 && status <= 399) {
        return kH3xx;
    } else if (status != 200 && !(status == 206 && error != 0)) {
        // A 206 that carried the rest of a resumed download was accepted like a 200; when its
        // body then failed, the transfer error is what counts.
        return kHttp;
    }

    // Rows here depend on the transport error alone; an error of 0 with status 200 falls to kU001,
    // which buildDiagnosticReport replaces with DL-RECEIVED when the flags are also 0.
    switch (error) {
        case neterr::kTimeout:
            return kN003;
        case kErrAccessDenied:
            return kN005;
        case neterr::kNameNotResolved:
            return kN001;
        case neterr::kCannotConnect:
            return kN002;
        case neterr::kConnectionError:
            return kN004;
        case 12166:  // automatic proxy script error
        case 12167:  // automatic proxy script download failed
        case 12177:  // automatic proxy script execution failed
        case 12178:  // automatic proxy service unavailable
        case 12180:  // automatic proxy detection failed
            return kProxyConfig;
        case neterr::kOperationCancelled:
            return kCancel;
        case 12157:  // secure channel error
        case 12169:  // invalid certificate
        case neterr::kSecureFailure:
        case 12179:  // certificate wrong usage
            return kT001;
        default:
            return kU001;
    }
}

// Fields left empty are shown with a fixed placeholder text instead of a blank.
std::u16string_view orNotRecorded(std::u16string_view text) {
    return text.empty() ? std::u16string_view(u"尚未记录") : text;
}

// A libcurl transport ("libcurl" or "libcurl/" + its TLS library) reports a classification code
// translated from its own result, not an error code of the system.
bool reportsCompatibleCode(std::u16string_view component) {
    // "libcurl" and names such as "libcurl/OpenSSL" match; "libcurl7" does not, because the slash
    // is required.
    return component == u"libcurl" || component.starts_with(u"libcurl/");
}

std::u16string_view osAdvice(const OsVersionInfo& os) {
    if (!os.valid)
        return u"无法识别系统能力，请提供诊断信息；不执行注册表或补丁修改。";
    if (os.major == 6 && os.minor == 1) {
        if (os.servicePackMajor == 0) {
            return u"Windows 7 未检测到 SP1。请先通过微软官方渠道检查 SP1 "
                   u"和适用更新，程序不会静默安装系统补丁。";
        }
        return u"Windows 7 SP1：程序会尝试显式使用 TLS "
               u"1.2；实际结果见失败阶段。请检查官方系统更新和证书环境，缺少某个 KB "
               u"不代表一定不能连接。";
    }
    if (os.major == 6 && os.minor == 2) {
        return u"Windows 8：显式使用 TLS 1.2；只有选择跟随系统设置时才处理旧系统代理。不要套用 "
               u"Windows 7 的注册表或补丁。";
    }
    if (os.major == 6 && os.minor == 3) {
        return u"Windows 8.1：使用 TLS "
               u"1.2；只有选择跟随系统设置时才启用系统自动代理。请检查时间、证书与官方更新。";
    }
    if (os.major == 10) {
        return u"Windows "
               u"10/"
               u"11：保留支持的现代安全协议；只有选择跟随系统设置时才读取系统代理。组织策略或证书问"
               u"题需由管理员处理。";
    }
    return u"该版本尚未验收，仅尝试应用内安全连接，不修改系统配置。";
}

}  // namespace

DiagnosticCode classifyFailure(const NetworkFailure& failure) {
    // The row is looked up by its index, and the returned code copies the row's views into owned
    // strings.
    const RowText& row = kRows[classifyRow(failure)];
    return DiagnosticCode{std::u16string(row.code), std::u16string(row.title),
                          std::u16string(row.advice), row.retryable};
}

OsVersionInfo queryOsVersion() {
    OsVersionInfo info;
    // valid is set only when the version query returns a value; the architecture is filled in
    // either way.
    if (const auto version = platform::windowsVersion()) {
        info.major = version->major;
        info.minor = version->minor;
        info.build = version->build;
        info.servicePackMajor = version->servicePackMajor;
        info.valid = true;
    }
    info.processorArchitecture = platform::nativeProcessorArchitecture();
    return info;
}

bool isWindows81OrLater(const OsVersionInfo& os) {
    // True for 6.3 and every later major version: 10.0 gives true, 6.2 gives false.
    return os.valid && (os.major > 6 || (os.major == 6 && os.minor >= 3));
}

bool isWindows11(const OsVersionInfo& os) {
    // Uses the same build boundary as describeWindows: 10.0.22000 gives true, 10.0.19045 gives
    // false.
    return os.valid && os.major > 9 && os.build > 21999;
}

std::u16string describeWindows(const OsVersionInfo& os) {
    if (!os.valid)
        return u"Windows（版本检测失败，不执行系统修改）";
    // This label stays for versions not listed below, such as major 6 minor 0.
    std::u16string text = u"Windows（未验证版本）";
    if (os.major == 6 && os.minor == 1) {
        text = u"Windows 7";
    } else if (os.major == 6 && os.minor == 2) {
        text = u"Windows 8";
    } else if (os.major == 6 && os.minor == 3) {
        text = u"Windows 8.1";
    } else if (os.major == 10) {
        text = os.build < 22000 ? u"Windows 10" : u"Windows 11";
    }
    // A service pack is appended only when nonzero, so 6.1 with SP1 on x64, build 7601, reads
    // "Windows 7 SP1 / x64 / 构建 7601".
    if (os.servicePackMajor != 0) {
        text += u" SP";
        text += decimal(os.servicePackMajor);
    }
    text += u" / ";
    if (os.processorArchitecture == platform::arch::kX64) {
        text += u"x64";
    } else if (os.processorArchitecture == platform::arch::kX86) {
        text += u"x86";
    } else {
        text += u"其他架构（尚未验收）";
    }
    text += u" / 构建 ";
    text += decimal(os.build);
    return text;
}

std::u16string buildDiagnosticReport(const NetworkFailure& f, const OsVersionInfo& os) {
    const DiagnosticCode row = classifyFailure(f);
    // A 200 with no error and no flags is reported as received under its own code, in place of the
    // classified row.
    const bool received = f.httpStatus == 200 && f.systemError == 0 && f.securityFlags == 0;

    std::u16string text = u"更新器版本：";
    text += build::kUpdaterVersion;
    text += u"\r\n诊断编号：";
    text += received ? std::u16string(u"DL-RECEIVED") : row.code;
    text += u"\r\n";
    if (received) {
        text += u"请求内容接收完成，尚须业务校验。";
    } else {
        text += row.title;
        text += u"\r\n";
        text += row.advice;
    }
    text += u"\r\n系统：";
    text += describeWindows(os);
    text += u"\r\n";
    text += osAdvice(os);
    text += u"\r\n阶段：";
    text += f.stage;
    text += u"\r\n主机：";
    text += f.host;
    // The label of the error code depends on the component: libcurl transports report a
    // compatibility classification code, others a system error code.
    text += reportsCompatibleCode(f.component) ? u"\r\n兼容分类码：" : u"\r\n系统错误码：";
    text += decimal(f.systemError);
    text += u"；安全标志：";
    text += decimal(f.securityFlags);
    text += u"\r\nHTTP 状态：";
    text += f.httpStatus == 0 ? std::u16string(u"未收到") : decimal(f.httpStatus);
    text += u"\r\n服务器等待秒数：";
    text += decimal(f.serverWaitSeconds);
    text += u"\r\n连接方式：";
    text += orNotRecorded(f.connectionMode);
    text += u"\r\n实际路径：";
    // actualPath and stageTimings use their own placeholder texts, not the one from orNotRecorded.
    text += f.actualPath.empty() ? std::u16string_view(u"尚未确认") : f.actualPath;
    text += u"\r\n地址策略：";
    text += orNotRecorded(f.addressPolicy);
    text += u"\r\n连接地址：";
    text += orNotRecorded(f.connectionAddress);
    // An address that was never recorded has no family; naming one would mislead.
    if (!f.connectionAddress.empty()) {
        // Any colon in the recorded address marks it IPv6; every other address is labelled IPv4.
        text += f.connectionAddress.find(u':') != std::u16string::npos ? u"（IPv6）" : u"（IPv4）";
    }
    text += u"\r\n下载组件：";
    text += f.component;
    text += u"；组件错误码：";
    text += decimal(f.componentError);
    text += u"\r\n请求编号：";
    text += f.requestId;
    text += u"；尝试：";
    text += decimal(f.attempt);
    // The attempt number is printed against a fixed total of three.
    text += u"/3";
    text += u"\r\n对象类别：";
    text += orNotRecorded(f.objectKind);
    text += u"\r\n尝试开始 UTC：";
    text += orNotRecorded(f.attemptStartUtc);
    text += u"\r\n请求耗时毫秒：";
    text += decimal(f.requestMs);
    text += u"；最后阶段耗时毫秒：";
    text += decimal(f.lastStageMs);
    text += u"\r\n最后观测：";
    text += orNotRecorded(f.lastObservation);
    text += u"\r\n阶段观测耗时：";
    text += f.stageTimings.empty() ? std::u16string_view(u"无可独立计量的阶段") : f.stageTimings;
    text += u"\r\n处理结果：";
    text += f.outcome;
    return text;
}

}  // namespace dorevodar
