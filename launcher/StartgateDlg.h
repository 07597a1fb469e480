#pragma once
#include "HoverButton.h"
#include "SystemOps.h"
#include "TransparentStatic2.h"
#include "framework/Dialog.h"
#include "framework/Gdi.h"
#include "framework/RegistryProfile.h"

#include <memory>

// The language dialog: a borderless dark window with one flag button per language
// and a close button. A language click swaps the game's language packages, records
// the choice and starts the game; once a choice is recorded it never shows.
class CStartgateDlg : public CDialog {
public:
    CStartgateDlg(CRegistryProfile& profile, CSystemOps ops, CWnd* parent = nullptr);
    ~CStartgateDlg() override;

    void RemoveLanguagePackages();
    void InstallLanguagePackage(const wchar_t* fileName);
    void RecordChoiceAndStartGame();

protected:
    void DoDataExchange() override;
    BOOL OnInitDialog() override;

private:
    LRESULT OnPaint(WPARAM wParam, LPARAM lParam);
    LRESULT OnQueryDragIcon(WPARAM wParam, LPARAM lParam);
    LRESULT OnEraseBkgnd(WPARAM wParam, LPARAM lParam);
    void OnEnglish();
    void OnSpanish();
    void OnChinese();
    void LanguageChosen(const wchar_t* package);

    CHoverButton m_btnEnglish;
    CHoverButton m_btnSpanish;
    CHoverButton m_btnChinese;
    CHoverButton m_btnClose;
    CFont m_fontCaption;
    std::unique_ptr<CTransparentStatic2> m_pCaption;
    HICON m_hAppIcon;

    CRegistryProfile& m_profile;
    CSystemOps m_ops;

    DECLARE_MESSAGE_MAP()
};
