/*
 * Builds the exposition text by appending to one string: family() writes the header lines, and
 * sample() and histogram() add the values under it. Calls therefore have to come in page order,
 * each family before its samples and not mixed with another. histogram() is made of sample()
 * calls, and sample() passes values through number() and label values through escape().
 */
#include "server/MetricsText.h"

#include <cmath>
#include <cstdio>

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help)
{
    out.append("# HELP ").append(name).append(" ");
    // A line break in the help would end the comment line early and leave the rest to be parsed as
    // a sample.
    for (const char c : help)
        out += c == '\n' ? ' ' : c;
    out.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void MetricsText::sample(std::string_view name, const Labels& labels, double value)
{
    out.append(name);
    if (!labels.empty())
    {
        out += '{';
        for (std::size_t i = 0; i < labels.size(); ++i)
        {
            if (i != 0)
                out += ',';
            out.append(labels[i].first).append("=\"").append(escape(labels[i].second)).append("\"");
        }
        out += '}';
    }
    out.append(" ").append(number(value)).append("\n");
}

void MetricsText::histogram(std::string_view name, const Labels& labels, const std::vector<double>& bounds,
                            const std::vector<uint64_t>& counts, double sum)
{
    const std::string base(name);
    uint64_t cumulative = 0;
    // Runs one step past the bounds for the "+Inf" bucket. Bounds {0.1, 0.5} with counts {3, 2, 1}
    // give buckets 3, 5 and 6, and a count of 6. Missing counts are taken as 0.
    for (std::size_t i = 0; i <= bounds.size(); ++i)
    {
        cumulative += i < counts.size() ? counts[i] : 0;
        Labels withBound = labels;
        withBound.emplace_back("le", i < bounds.size() ? number(bounds[i]) : "+Inf");
        sample(base + "_bucket", withBound, static_cast<double>(cumulative));
    }
    sample(base + "_sum", labels, sum);
    sample(base + "_count", labels, static_cast<double>(cumulative));
}

std::string MetricsText::escape(std::string_view value)
{
    std::string escaped;
    for (const char c : value)
    {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

std::string MetricsText::number(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    char text[32];
    // Whole numbers are printed in full: 1234567891 stays as it is, where nine significant digits
    // would round it. The limit keeps the text well inside the buffer.
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", value);
    else
        std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}
