// The main window's controls: what the view creates, in creation order.
#include "window/main_view.h"

namespace dorevodar {

namespace {

using C = Control;
using K = ControlKind;

// Replaced by a settings notice or the result of a settings change.
constexpr std::u16string_view kDefaultHint = u"始终使用 HTTPS；仅影响本程序，不修改系统网络。";

}  // namespace

// The banner spans the client width but one pixel; everything below it sits on a 16-pixel
// margin. The four controls of the failure display start hidden; the diagnostics box lies below
// the initial client area and becomes visible only once the window has grown.
const std::array<ControlSpec, kControlCount> kMainWindowControls = {{
    {C::banner, K::ownerDrawn, u"", true, false, {0, 0, 532, 94}, 1005},
    {C::statusLine, K::statusText, u"正在准备更新检查……", true, false, {16, 110, 500, 20}, 0},
    {C::progressBar, K::progressBar, u"", true, false, {16, 138, 500, 24}, 0},
    {C::currentFileLabel, K::staticText, u"当前文件：", true, false, {16, 174, 70, 20}, 0},
    {C::currentFileValue, K::staticText, u"", true, false, {86, 174, 430, 20}, 0},
    {C::totalLabel, K::staticText, u"全部文件：", true, false, {16, 202, 70, 20}, 0},
    {C::totalValue, K::staticText, u"", true, false, {86, 202, 430, 20}, 0},
    {C::speedLabel, K::staticText, u"下载速度：", true, false, {16, 230, 70, 20}, 0},
    {C::speedValue, K::staticText, u"—", true, false, {86, 230, 430, 20}, 0},
    {C::modeLabel, K::staticText, u"连接方式：", true, false, {16, 269, 80, 20}, 0},
    {C::modeList, K::dropDownList, u"", true, true, {96, 264, 420, 120}, 1009},
    {C::rememberBox, K::checkBox, u"记住本程序的连接方式", true, true, {16, 297, 250, 22}, 1010},
    {C::hintLine, K::staticText, kDefaultHint, true, false, {16, 323, 500, 20}, 0},
    {C::cancelButton, K::pushButton, u"取消", true, true, {406, 352, 110, 30}, 1001},
    {C::detectRetryButton, K::pushButton, u"检测并重试", false, true, {16, 352, 160, 30}, 1006},
    {C::retryButton, K::pushButton, u"重试更新", false, true, {184, 352, 96, 30}, 1007},
    {C::copyButton, K::pushButton, u"复制诊断", false, true, {288, 352, 110, 30}, 1008},
    {C::diagnosticsBox, K::diagnosticsEdit, u"", false, false, {16, 396, 500, 260}, 0},
}};

}  // namespace dorevodar
