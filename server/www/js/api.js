// Requests to the server's API.

export class ApiError extends Error {
    constructor(message, status, body) {
        super(message);
        this.status = status;
        this.body = body;
    }
}

export async function api(method, path, body) {
    const options = { method, credentials: "same-origin", headers: {} };
    if (body !== undefined) {
        options.headers["Content-Type"] = "application/json";
        options.body = JSON.stringify(body);
    }
    let response;
    try {
        response = await fetch(path, options);
    } catch (error) {
        throw new ApiError("The server cannot be reached.", 0, null);
    }
    if (response.status === 401) {
        window.location.assign("/login");
        throw new ApiError("Please log in again.", 401, null);
    }
    const text = await response.text();
    let data = null;
    try {
        data = text ? JSON.parse(text) : null;
    } catch (error) {
        data = null;
    }
    if (!response.ok) {
        const message = (data && data.error) || `The server answered ${response.status}.`;
        throw new ApiError(message, response.status, data);
    }
    return data;
}

export const unitPath = (mac) => `/api/units/${encodeURIComponent(mac)}`;
