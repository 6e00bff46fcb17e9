// The RSA key behind sign_test_token. It lives in the test support library
// only; a test checks that the built agent holds no part of it.
#include "testing/controlplane/test_token.hpp"

namespace velder::testing {

std::string_view test_signing_key_pem() {
    static constexpr std::string_view kPem =
        "-----BEGIN PRIVATE KEY-----\n"
        "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQDKke/m1rXoR0TR\n"
        "3AODiJnTfFQavcirvEJ1NKZk7H1P/dnT2NLewJUccqfVoXiMF9fuKpqtftXCz06D\n"
        "G/d6tyJNM7lY8Jxfp4v4954BzmZ9jyjW4KVLW76BuGGIO1PJJq7TGn/XHCV8HRL5\n"
        "DVxZNonlY/JtDoqaVH6FDWWxc3Ju1kzqq916gEPwfFDqAKGXqPW2StRNvcWvp/wo\n"
        "SwRdk89OIZ/AWQ6EhYFPzfEYTwLhjzJqY/k5PjNV4Oh/vs7mhOmwAJ4H03HP2jXA\n"
        "Qrd3tJCT2pibgJj+qqtqEB7wKj6immso/9E5y8QyUiMzup/i5QIgo31Bas1CByMC\n"
        "+PahOhO/AgMBAAECggEAUseXd0hHtv+kznOv1ekVH3j/r5vdrNx2dgoJc1W3EeDF\n"
        "Ss6gwZmGdcUe8+yT4//8ZB3x7rNVrFHmHiroE7RR5qWb+Q3+gRJpX1jlL4zGkknV\n"
        "4RWVRrnbnIwaAz9nSlyt9aOvGVstsE37Sl5c3jIs4Npan5lhJ5ceysWCSKVKXqMm\n"
        "gbjKd7ml1/fmbAnTwvBtCqY1LRLabgMzvgdS7Rwg8HYlGXn0Cw+iTiDAw821Ugll\n"
        "w2H1M9x7WCcvPfKD8KcUYZqzPTJeBETF6CO383EGWdXelwEK3C384E+AjdozyYLA\n"
        "b8cYX2amD5QJXvLXT3nYHTMMVuNZwJmlo2k4i4dAzQKBgQD6P7fyCkfEhFp5q6mk\n"
        "hmLFeeILZzV7URJDpkjp9WeYanZMGCLDIZd+RHEbnFudUL2Rp57qFoe3Zjr99BdB\n"
        "j/qqkTa00W5OhjgBg+PG2+uL0OpJTdjw8HEjgdzIzjbbOH2HMYKeqYBAx9hm+6zA\n"
        "eVUqWaCWCB496v/cipyJCNHZRQKBgQDPObYRQfvGSl44YYmvjWTVkJ2SAZag9Gdt\n"
        "/CVHtPaOLz7Rrfww3r5gb76ERstZS2oyz/kihcxH9WqlytYBHPKl2iQiMZYBXx+2\n"
        "9WK/ip9gpHGkPVYyhdOMD/FLtckG6pfCooK8RK8ysu0Bd9Vgo9htUzHmHF9Iyprz\n"
        "xq7HJRnPMwKBgQD6BRE9lEHRuD5Ak16BDva9v6E0rWAEnaH2zrrIbLOc1rjsG60X\n"
        "cYdO0wiCgnwRt2o+jM67p9jeRhgoQ2e8zCGvqjeS/i8L6xMniGLY+j3iSc7ZgBp/\n"
        "1mnjBMrWIRkzesQHf1K2PDjz//ZYJZiaEF8jWbqUSvYT/Ka27BGq45HtVQKBgGrA\n"
        "PyOayzn2G52N2aD/BN/j1NhfSxp1bUbCau4KsizC9+iKaW0/gfEp/4oi8iR47ido\n"
        "7d2z8W1sZtkrqZz/LZz0yEJ5Kt5gA3V76bfkkH/3lrdWBa6XNEhl+hbXecy/Uxio\n"
        "IRMdiudiNyfXdKuJHDgNcJorKYbVIIfOZUEfwrDzAoGAfhiYpA8NyOMnR/MhrMGz\n"
        "4MKWleIFP+eFVWzcQ5d0RwZgPBR2fFZo52Rbvwe9UB9PsZXDR4FLkBrfqukU1rX2\n"
        "STvEIQDfjqqmCnQC7OQrjISf7A45vzwl0xK39mg+6fbmYAuf/gl5szPI9oVPr89f\n"
        "KuImi3HdnCMENHOTeo9Rito=\n"
        "-----END PRIVATE KEY-----\n";
    return kPem;
}

}  // namespace velder::testing
