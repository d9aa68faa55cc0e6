// A stand-in for a libcurl that cannot be used: a library of that name with none of its entry points.
int velmo_fake_curl_empty;
