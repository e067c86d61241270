
id*mÿjchat_Ã