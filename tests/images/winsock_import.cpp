// An image that imports Winsock, built only to show that the image check
// refuses it. Declared here rather than taken from the system's headers,
// which only the platform layer includes.
extern "C" __declspec(dllimport) int __stdcall WSAGetLastError();

int main() { return WSAGetLastError(); }
