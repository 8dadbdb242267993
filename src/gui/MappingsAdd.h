#pragma once

// The mapping editor: a redirect to a web page or to a local port. Both the
// URL and the port are always saved; the checked button decides the type.

#include "common/Mappings.h"
#include "gui/BaseObjAdd.h"

class QLineEdit;
class QRadioButton;

namespace qb {

class TfmMappingsAdd : public TfmBaseObjAdd {
    Q_OBJECT

public:
    explicit TfmMappingsAdd(QWidget* parent = nullptr);

    QString ObjectTypeName() const override { return tr("Mapping"); }
    void Validate() override;
    void SaveTo(TManagedItem& object) override;
    void LoadFrom(const TManagedItem& object) override;

    QRadioButton* UrlButton() const { return url_button_; }
    QRadioButton* PortButton() const { return port_button_; }
    QLineEdit* UrlEdit() const { return url_; }
    QLineEdit* PortEdit() const { return port_; }

private:
    QRadioButton* url_button_;
    QRadioButton* port_button_;
    QLineEdit* url_;
    QLineEdit* port_;
};

}  // namespace qb
