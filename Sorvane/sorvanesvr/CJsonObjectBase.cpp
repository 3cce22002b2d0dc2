/*
 * Moves values between the registered members of a derived object and JSON. SetProperty records
 * where a member lives and what type it has; Serialize and DeSerialize walk that list and reach
 * the members through the stored addresses. The text overload of DeSerialize parses and hands the
 * root to the other one, which fills one member at a time through fillMember.
 */
#include "sorvanesvr/CJsonObjectBase.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdint>
#include <cstring>
#include <memory>

// The four vectors grow together, so one index describes one property. The address is later cast
// by type without a check: asInt needs an int32_t and asString a std::string.
void CJsonObjectBase::SetProperty(const std::string& name, int type, void* address, int subType) {
    m_names.push_back(name);
    m_types.push_back(type);
    m_addresses.push_back(address);
    m_subTypes.push_back(subType);
}

Json::Value CJsonObjectBase::Serialize() const {
    Json::Value root;  // null until the first member is set
    for (std::size_t i = 0; i < m_names.size(); ++i) {
        switch (m_types[i]) {
        case asInt:
            root[m_names[i]] = *static_cast<const int32_t*>(m_addresses[i]);
            break;
        case asString:
            root[m_names[i]] = *static_cast<const std::string*>(m_addresses[i]);
            break;
        default:
            break;
        }
    }
    return root;
}

bool CJsonObjectBase::fillMember(std::size_t index, const Json::Value& value) {
    switch (m_types[index]) {
    case asInt:
        if (value.isNull()) {
            *static_cast<int32_t*>(m_addresses[index]) = 0;
            return true;
        }
        // 2147483648 does not fit and fails, while a real number within range passes and loses its
        // fraction.
        if (!value.isConvertibleTo(Json::intValue)) return false;
        *static_cast<int32_t*>(m_addresses[index]) = value.asInt();
        return true;
    case asString:
        if (value.isNull()) {
            static_cast<std::string*>(m_addresses[index])->clear();
            return true;
        }
        if (!value.isConvertibleTo(Json::stringValue)) return false;
        *static_cast<std::string*>(m_addresses[index]) = value.asString();
        return true;
    default:
        return true;
    }
}

bool CJsonObjectBase::DeSerialize(const Json::Value& root) {
    if (!root.isObject() && !root.isNull()) return false;
    try {
        for (std::size_t i = 0; i < m_names.size(); ++i) {
            const Json::Value* member = root.isObject() ? root.find(m_names[i].data(), m_names[i].data() + m_names[i].size()) : nullptr;
            // A missing key is passed on as null, so it resets an integer to 0 and a string to
            // empty, whatever default the member had.
            if (!fillMember(i, member ? *member : Json::Value())) return false;
        }
    } catch (const std::exception&) {
        // A conversion jsoncpp refuses after all: the request is unreadable.
        return false;
    }
    return true;
}

bool CJsonObjectBase::DeSerialize(const char* text) {
    if (!text) return false;
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text, text + std::strlen(text), &root, &errors)) return false;
    } catch (const std::exception&) {
        // Nesting past the reader's depth limit throws.
        return false;
    }
    return DeSerialize(root);
}

std::string JsonObjectToString(const CJsonObjectBase& object) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = false;
    return Json::writeString(builder, object.Serialize()) + "\n";
}
