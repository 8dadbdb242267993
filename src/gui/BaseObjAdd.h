#pragma once

// The base of every dialog that adds or edits one managed object (rules,
// quotas, schedules, groups, ...): a page control whose first page "General"
// holds the name, the object's ID kept from loading to saving, and the
// caption "Add/Edit %s" with the label "%s Name" formatted with the noun the
// derived dialog names.
//
// A derived dialog builds its pages in its constructor and calls
// InitCaptions() last. Validate raises the first input error (the base: a
// missing name); accept() reports it, shows the control's page and focuses
// the control.

#include <QString>
#include <functional>

#include "common/Types.h"
#include "gui/BaseDialog.h"

class QLabel;
class QLineEdit;
class QTabWidget;
class QWidget;
class QVBoxLayout;

namespace qb {

class TfmBaseObjAdd : public TfmBaseDialogInput {
    Q_OBJECT

public:
    explicit TfmBaseObjAdd(QWidget* parent = nullptr);

    // Raises EValueNeeded or EInputError for the first bad value.
    void Validate() override;
    // The noun of the object ("Rule").
    virtual QString ObjectTypeName() const = 0;
    // Writes the kept ID and the name.
    virtual void SaveTo(TManagedItem& object);
    // Keeps the ID, shows the name, and focuses the name while it is empty.
    virtual void LoadFrom(const TManagedItem& object);

    QTabWidget* Pages() const { return pages_; }
    QWidget* GeneralPage() const { return general_; }
    // The General page's layout below the name.
    QVBoxLayout* GeneralLayout() const { return general_layout_; }
    QLineEdit* NameEdit() const { return name_edit_; }
    uint32_t ObjectID() const { return id_; }

protected:
    // Formats the caption and the name label; call at the end of the
    // derived constructor, where ObjectTypeName can be called.
    void InitCaptions();
    void showEvent(QShowEvent* event) override;

private:
    QTabWidget* pages_;
    QWidget* general_;
    QVBoxLayout* general_layout_;
    QLabel* name_label_;
    QLineEdit* name_edit_;
    uint32_t id_ = 0;
};

// Tests take the place of the user: the hook gets the loaded dialog and
// returns whether it was accepted (it may type into it and call accept()).
using TEditObjectHook = std::function<bool(TfmBaseObjAdd&)>;
void SetEditObjectHook(TEditObjectHook hook);
// Runs the loaded dialog modally (or through the hook); true on OK.
bool RunObjectDialog(TfmBaseObjAdd& dialog);

// Creates the dialog, loads the object, shows it modally and, on OK, saves
// into the object and returns true. Cancel leaves the object as it was.
template <class TDialog, class TObject, class... TArgs>
bool EditObject(QWidget* parent, TObject& object, TArgs&&... args) {
    TDialog dialog(std::forward<TArgs>(args)..., parent);
    dialog.LoadFrom(object);
    if (!RunObjectDialog(dialog)) return false;
    dialog.SaveTo(object);
    return true;
}

}  // namespace qb
