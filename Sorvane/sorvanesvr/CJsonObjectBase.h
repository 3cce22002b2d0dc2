#pragma once
// A plain object mapped to a JSON object through a list of registered
// properties (name, type, address of the member).

#include <json/value.h>

#include <string>
#include <vector>

// JSON form of JsonObjectToString: compact, keys in byte order, a line feed
// at the end.
class CJsonObjectBase {
public:
    enum PropertyType {
        asInt = 2,     // int32_t member, JSON integer
        asString = 4,  // std::string member (UTF-8), JSON string
    };

    CJsonObjectBase() = default;
    virtual ~CJsonObjectBase() = default;
    // The registered addresses point into this object: never copied.
    CJsonObjectBase(const CJsonObjectBase&) = delete;
    CJsonObjectBase& operator=(const CJsonObjectBase&) = delete;

    Json::Value Serialize() const;
    // False when the value is not an object (or null) or a member cannot be
    // converted to its property's type; members filled before stay filled.
    bool DeSerialize(const Json::Value& root);
    // False also when the text is not JSON; never throws.
    bool DeSerialize(const char* text);

    virtual Json::Value GetListValue() { return Json::Value(""); }
    virtual CJsonObjectBase* CreateSubObject() { return nullptr; }

protected:
    virtual void RegisterProperties() = 0;
    void SetProperty(const std::string& name, int type, void* address, int subType = 2);

private:
    bool fillMember(std::size_t index, const Json::Value& value);

    std::vector<std::string> m_names;
    std::vector<void*> m_addresses;
    std::vector<int> m_types;
    std::vector<int> m_subTypes;
};

std::string JsonObjectToString(const CJsonObjectBase& object);
