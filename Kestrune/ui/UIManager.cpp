/*
 * Keeps what the controls of one window share: the root, the name table, the listeners and the
 * skin's fonts and defaults. A change arrives through NeedUpdate, which marks the layout as
 * outdated and tells the backend; UpdateLayout later clears the mark and places the tree from the
 * root down. Controls report their names through RegisterName and their end through ReapObjects,
 * so the table does not keep pointers to deleted controls. The instance and the resource path
 * belong to the whole process, not to one manager.
 */
#include "Kestrune/ui/UIManager.h"

#include <algorithm>
#include <mutex>

#include "Kestrune/ui/UIBackend.h"
#include "Kestrune/ui/UIMessageQueue.h"
#include "Kestrune/utils/ProgramFolder.h"

namespace DuiLib {
namespace {

// A local static is created at first use, so the path can also be set or read during the static
// initialisation of other files.
std::mutex& PathLock() {
    static std::mutex lock;
    return lock;
}

std::string& ResourcePath() {
    static std::string path;
    return path;
}

void*& Instance() {
    static void* instance = nullptr;
    return instance;
}

}  // namespace

CPaintManagerUI::CPaintManagerUI() = default;

CPaintManagerUI::~CPaintManagerUI() {
    // Must come before the delete: every control's destructor calls ReapObjects, which then only
    // cleans up the tables and leaves the backend alone.
    m_bDeleting = true;
    delete m_pRoot;
    m_pRoot = nullptr;
    m_names.clear();
}

void CPaintManagerUI::SetInstance(void* instance) {
    Instance() = instance;
}

void* CPaintManagerUI::GetInstance() {
    return Instance();
}

std::string CPaintManagerUI::GetInstancePath() {
    std::string folder = kestrune::ProgramFolder().string();
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// Ends the path with a separator so that a file name can be appended: "skins" becomes "skins/". An
// empty path stays empty, which leaves relative names relative to the working directory.
void CPaintManagerUI::SetResourcePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(PathLock());
    ResourcePath() = path;
    if (!path.empty() && path.back() != '/' && path.back() != '\\')
        ResourcePath() += '/';
}

// Returns a copy made under the lock, so a later SetResourcePath cannot change it in the caller's
// hands.
std::string CPaintManagerUI::GetResourcePath() {
    std::lock_guard<std::mutex> lock(PathLock());
    return ResourcePath();
}

void CPaintManagerUI::MessageLoop() {
    WindowMessageQueue& queue = WindowMessageQueue::Instance();
    CurrentBackend().RunUntil([&queue] { return queue.TakeQuit() || queue.TopLevelWindowCount() == 0; });
}

void CPaintManagerUI::Init(HWND window) {
    m_hWndPaint = window;
}

// Takes over the root and deletes the one before it; passing the current root again deletes
// nothing. A null root clears the window and returns false.
bool CPaintManagerUI::AttachDialog(CControlUI* root) {
    if (m_pRoot != nullptr && m_pRoot != root) {
        CControlUI* old = m_pRoot;
        // Cleared before the delete so that a backend called during the destruction finds no root
        // instead of a half-destroyed tree.
        m_pRoot = nullptr;
        delete old;
    }
    m_pRoot = root;
    NeedUpdate();
    return InitControls(root, nullptr);
}

bool CPaintManagerUI::InitControls(CControlUI* control, CControlUI* parent) {
    if (control == nullptr)
        return false;
    // Without a given parent the control keeps the one it has.
    control->SetManager(this, parent != nullptr ? parent : control->GetParent(), true);
    return true;
}

void CPaintManagerUI::RegisterName(CControlUI* control) {
    // A control is listed once, under its current name.
    for (auto it = m_names.begin(); it != m_names.end();) {
        // The search goes by pointer because the control already carries its new name, and the old
        // key is not known here.
        it = it->second == control ? m_names.erase(it) : std::next(it);
    }
    if (!control->GetName().empty())
        m_names.emplace(control->GetName(), control);
}

CControlUI* CPaintManagerUI::FindControl(const std::string& name) const {
    const auto it = m_names.find(name);
    return it == m_names.end() ? nullptr : it->second;
}

CControlUI* CPaintManagerUI::FindSubControlByName(CControlUI* parent, const std::string& name) const {
    if (parent == nullptr)
        return nullptr;
    auto* container = static_cast<CContainerUI*>(parent->GetInterface("Container"));
    return container == nullptr ? nullptr : container->FindSubControl(name);
}

bool CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
    if (notifier == nullptr ||
        std::find(m_notifiers.begin(), m_notifiers.end(), notifier) != m_notifiers.end()) {
        return false;
    }
    m_notifiers.push_back(notifier);
    return true;
}

bool CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) {
    const auto it = std::find(m_notifiers.begin(), m_notifiers.end(), notifier);
    if (it == m_notifiers.end())
        return false;
    m_notifiers.erase(it);
    return true;
}

void CPaintManagerUI::SendNotify(CControlUI* control, const std::string& type, WPARAM wParam, LPARAM lParam) {
    TNotifyUI msg;
    msg.sType = type;
    msg.pSender = control;
    msg.wParam = wParam;
    msg.lParam = lParam;
    // A listener may remove itself (or others) while it is told.
    const std::vector<INotifyUI*> notifiers = m_notifiers;
    for (INotifyUI* notifier : notifiers) {
        // A listener removed by an earlier one in this round may no longer exist, so it is looked
        // up again before the call. One added during the round is not in the copy and hears only
        // later notifications.
        if (std::find(m_notifiers.begin(), m_notifiers.end(), notifier) != m_notifiers.end())
            notifier->Notify(msg);
    }
}

void CPaintManagerUI::SetInitSize(int cx, int cy) {
    m_szInitWindowSize = SIZE{cx, cy};
    // The initial size stands in only until a client size is known, so it does not overwrite one
    // set by SetClientSize.
    if (m_szClient.cx == 0 && m_szClient.cy == 0)
        m_szClient = m_szInitWindowSize;
}

void CPaintManagerUI::SetClientSize(int cx, int cy) {
    if (m_szClient.cx == cx && m_szClient.cy == cy)
        return;
    m_szClient = SIZE{cx, cy};
    NeedUpdate();
}

const TFontInfo* CPaintManagerUI::GetFontInfo(int index) const {
    // A label's default font index of -1 ends here and gives null.
    if (index < 0 || index >= GetFontCount())
        return nullptr;
    return &m_fonts[static_cast<size_t>(index)];
}

void CPaintManagerUI::AddDefaultAttributeList(const std::string& className, const std::string& list) {
    // A second list for a class replaces the first; the two are not merged.
    m_defaultAttributes[className] = list;
}

std::string CPaintManagerUI::GetDefaultAttributeList(const std::string& className) const {
    const auto it = m_defaultAttributes.find(className);
    return it == m_defaultAttributes.end() ? std::string() : it->second;
}

// Runs from the control's destructor, so the pointer serves mainly as an identity to compare. The
// name and root entries go first, so a backend told of the removal cannot find the control through
// this manager.
void CPaintManagerUI::ReapObjects(CControlUI* control) {
    for (auto it = m_names.begin(); it != m_names.end();) {
        it = it->second == control ? m_names.erase(it) : std::next(it);
    }
    if (control == m_pRoot)
        m_pRoot = nullptr;
    if (!m_bDeleting) {
        CurrentBackend().ControlRemoved(this, control);
        NeedUpdate();
    }
}

void CPaintManagerUI::NeedUpdate() {
    // Set even without a window, so changes made before Init are still laid out by the first
    // UpdateLayout.
    m_bUpdateNeeded = true;
    if (!m_bDeleting && m_hWndPaint != 0)
        CurrentBackend().TreeChanged(this);
}

void CPaintManagerUI::UpdateLayout() {
    if (!m_bUpdateNeeded)
        return;
    // Cleared before the positions are set, so a change made during the layout asks for another
    // one and is not lost.
    m_bUpdateNeeded = false;
    if (m_pRoot != nullptr)
        m_pRoot->SetPos(RECT{0, 0, m_szClient.cx, m_szClient.cy});
}

}  // namespace DuiLib
